import { describe, expect, it } from 'vitest';
import type { CardReport, EventListItem, LocationOption, Progress } from '../../api/types';
import { CallError } from '../../api/runtime';
import {
  cardFreeLine,
  chooseEvent,
  eventOptionText,
  eventsForCards,
  fewerCopiesText,
  isEjectCancelled,
  locationRow,
  lockedOwnerText,
  ownerFieldLabel,
  ownerToSend,
  ownerView,
  reportBanner,
  historyProblemsText,
  runningBackupOf,
  ticksFor,
} from './cardPanel';

function ev(id: number, status: EventListItem['status'] = 'open'): EventListItem {
  return {
    id,
    name: `E${id}`,
    date: '2026-06-01',
    status,
    minCopies: 2,
    createdAt: '',
    locationIds: [],
    layout: 2,
    cards: 0,
    files: 0,
    bytes: 0,
    health: 'ok',
    problems: 0,
  };
}

function loc(id: number, o: Partial<LocationOption> = {}, online = true, reason?: string): LocationOption {
  return {
    id,
    kind: 'drive',
    label: `L${id}`,
    volumeUuid: '',
    rootPath: '',
    solidState: true,
    checksOff: false,
    status: { online, free: 250e9, usable: 250e9, total: 500e9, reason },
    verifiedFiles: 0,
    pendingBytes: 0,
    failedCopies: 0,
    unackedDiscrepancies: 0,
    lowSpace: false,
    needBytes: 1.5e6,
    enough: true,
    ...o,
  };
}

function report(r: Partial<CardReport> = {}): CardReport {
  return {
    eventId: 1,
    eventStatus: 'open',
    volume: { path: '/v/EOS', name: 'EOS', uuid: '', capacity: 0, removable: true, internal: false, solidState: false },
    isCamera: true,
    cardId: 0,
    label: 'EOS_DIGITAL',
    state: 'new',
    files: 120,
    bytes: 1.2e9,
    newFiles: 120,
    remainingFiles: 120,
    remainingBytes: 1.2e9,
    otherEvents: [],
    locations: [loc(1), loc(2)],
    auto: { locationIds: [1, 2] },
    minCopies: 2,
    canBackup: true,
    running: false,
    needsOwner: false,
    owner: '',
    ownerLocked: false,
    readTwice: false,
    ...r,
  };
}

describe('the event a card goes to', () => {
  const events = eventsForCards([ev(1, 'closed'), ev(2, 'closing'), ev(3), ev(4)]);
  it('leaves closed events out', () => expect(events.map((e) => e.id)).toEqual([2, 3, 4]));
  it.each([
    ['the person picked one', 4, 3, 4],
    ['the page shows one', 0, 4, 4],
    ['the page shows a closing one', 0, 2, 2],
    ['the page shows a closed one: the first still open', 0, 1, 3],
    ['the pick went away: the page', 9, 4, 4],
    ['no page: the first still open, not the closing one before it', 0, 0, 3],
  ])('%s', (_name, picked, shown, want) => expect(chooseEvent(events, picked, shown)).toBe(want));
  it('takes a closing event when nothing is open, and none when nothing is listed', () => {
    expect(chooseEvent([ev(2, 'closing')], 0, 0)).toBe(2);
    expect(chooseEvent([], 0, 5)).toBe(0);
  });
  it.each([
    ['open', 'E1 (2026-06-01)'],
    ['closing', 'E1 (2026-06-01) — closing'],
  ] as const)('a %s event reads %s', (status, want) => expect(eventOptionText(ev(1, status))).toBe(want));
});

describe('the report banner', () => {
  it.each<[string, Partial<CardReport>, Partial<ReturnType<typeof reportBanner>>]>([
    [
      'a new card',
      {},
      {
        kind: 'info',
        title: 'Not backed up yet',
        figures: ['120 files · 1.2 GB', '· 120 files (1.2 GB) to back up'],
        label: 'New card — it will be labelled after EOS_DIGITAL',
      },
    ],
    [
      'a partial card with new photos',
      { state: 'partial', cardId: 7, label: 'EOS-c7', newFiles: 10, remainingFiles: 10, remainingBytes: 1e8 },
      {
        kind: 'warn',
        title: 'Partly backed up',
        figures: ['120 files · 1.2 GB', '· 10 files (100 MB) to back up', '· 10 new since last time'],
        label: 'Card label in this event: EOS-c7',
      },
    ],
    [
      'a partial card whose copies failed, nothing new',
      { state: 'partial', cardId: 7, newFiles: 0, remainingFiles: 3, remainingBytes: 3e6 },
      {
        figures: ['120 files · 1.2 GB', '· 3 files (3.0 MB) to back up'],
      },
    ],
    [
      'a full card',
      { state: 'full', cardId: 7, label: 'EOS-c7', newFiles: 0, remainingFiles: 0, remainingBytes: 0 },
      {
        kind: 'ok',
        title: 'Already backed up',
        figures: ['120 files · 1.2 GB'],
        label: 'Card label in this event: EOS-c7',
      },
    ],
  ])('%s', (_name, r, want) => expect(reportBanner(report(r))).toMatchObject(want));

  it('names the other events and says when the volume holds no camera folders', () => {
    const b = reportBanner(
      report({
        isCamera: false,
        otherEvents: [
          { id: 5, name: 'Smith wedding', status: 'closed' },
          { id: 3, name: 'Gala', status: 'open' },
        ],
      }),
    );
    expect(b.otherEvents).toBe('This card was also seen in: Smith wedding (closed), Gala (open)');
    expect(b.notCamera).toBe('No camera folders (DCIM, PRIVATE…) found on this volume.');
    expect(reportBanner(report())).toMatchObject({ otherEvents: '', notCamera: '' });
  });
});

describe('the card owner', () => {
  it.each<[string, Partial<CardReport>, string]>([
    ['an event without owners', { needsOwner: false, ownerLocked: false }, 'none'],
    ['an owner to enter', { needsOwner: true }, 'field'],
    ['an owner to enter, but the card cannot be backed up', { needsOwner: true, canBackup: false }, 'none'],
    ['a fixed owner', { needsOwner: true, ownerLocked: true, owner: 'Anna' }, 'locked'],
    [
      'a fixed owner of a full card',
      { needsOwner: true, ownerLocked: true, owner: 'Anna', canBackup: false },
      'locked',
    ],
  ])('%s: %s', (_name, r, want) => expect(ownerView(report(r))).toBe(want));

  it('words the owner and the folder the files go to', () => {
    expect(lockedOwnerText('Anna', 'EOS-c7')).toBe(
      'Owner: Anna · files go to raw/Anna/EOS-c7. To change the owner, use the card in the event.',
    );
    expect(ownerFieldLabel('EOS_DIGITAL')).toBe('Owner of this card — files go to raw/<owner>/EOS_DIGITAL');
  });

  it.each<[string, Partial<CardReport>, string, string]>([
    ['typed, trimmed', { needsOwner: true }, '  Anna Berg ', 'Anna Berg'],
    ['fixed: the fixed one, whatever the field held', { needsOwner: true, ownerLocked: true, owner: 'Ben' }, '', 'Ben'],
    ['not asked for', { needsOwner: false }, 'Anna', ''],
  ])('sends the owner %s', (_name, r, typed, want) => expect(ownerToSend(report(r), typed)).toBe(want));
});

describe('isEjectCancelled', () => {
  it.each<[unknown, boolean]>([
    [new CallError('eject cancelled: the card is still being backed up', 500), true],
    ['eject cancelled: the card is still being backed up', true],
    [new Error('eject failed: umount: target is busy'), false],
    [new Error('the backup did not stop in time; try again: context deadline exceeded'), false],
    [new Error('card at /v/EOS is no longer inserted'), false],
  ])('%s → %s', (e, want) => expect(isEjectCancelled(e)).toBe(want));
});

describe('fewerCopiesText', () => {
  it.each([
    [1, 2, 'Only 1 of 2 required copies. Back up anyway (you can add copies later).'],
    [2, 3, 'Only 2 of 3 required copies. Back up anyway (you can add copies later).'],
    [2, 2, ''],
    [3, 2, ''],
    [0, 2, ''],
  ])('%i of %i', (selected, minimum, want) => expect(fewerCopiesText(selected, minimum)).toBe(want));
});

describe('a location row', () => {
  it.each<[string, LocationOption, ReturnType<typeof locationRow>]>([
    ['an SSD with room', loc(1), { kind: 'SSD', space: 'needs 1.5 MB · 250 GB free', verdict: 'Space OK' }],
    [
      'an HDD short of room',
      loc(1, { solidState: false, needBytes: 300e9, enough: false }),
      { kind: 'HDD', space: 'needs 300 GB · 250 GB free', verdict: 'Not enough space' },
    ],
    [
      'an offline drive',
      loc(1, { enough: false }, false, 'not connected'),
      { kind: 'SSD', space: 'not connected', verdict: '' },
    ],
  ])('%s', (_name, l, want) => expect(locationRow(l)).toEqual(want));
});

describe('the ticks of Choose locations', () => {
  const r = report({ locations: [loc(1), loc(2), loc(3)], auto: { locationIds: [1, 3] } });
  it.each<[string, CardReport, number[] | null, number[]]>([
    ['untouched: Auto’s choice', r, null, [1, 3]],
    ['ticked by the person: kept', r, [2], [2]],
    ['a ticked location the report no longer lists is dropped', r, [2, 4], [2]],
    ['Auto chose nothing', report({ auto: { locationIds: null } }), null, []],
  ])('%s', (_name, rep, prev, want) => expect(ticksFor(rep, prev)).toEqual(want));
});

describe('historyProblemsText', () => {
  it.each([
    [undefined, ''],
    [[], ''],
    [[{ path: 'CLIPS/A.MOV', detail: 'x' }], "1 file differs from the card's own ASC MHL history:"],
    [
      [
        { path: 'a', detail: '' },
        { path: 'b', detail: '' },
      ],
      "2 files differ from the card's own ASC MHL history:",
    ],
  ])('%j', (problems, want) => {
    expect(historyProblemsText(report({ historyProblems: problems }))).toBe(want);
  });
});

describe('the running backup of the card', () => {
  const live = (ingestId: number, eventId: number, cardId: number, cascade?: Progress['cascade']) =>
    ({ ingestId, eventId, cardId, cascade }) as Progress;
  const running = [live(1, 5, 9), live(2, 1, 8), live(3, 1, 9)];
  it.each<[string, Partial<CardReport>, number, number | null]>([
    ['none while the report says none runs', { running: false, cardId: 9 }, 1, null],
    ['none for a card the library does not know yet', { running: true, cardId: 0 }, 1, null],
    ["the one into the dialog's event first", { running: true, cardId: 9 }, 1, 3],
    ['else one into another event', { running: true, cardId: 9 }, 4, 1],
    ['none when its progress has not come yet', { running: true, cardId: 7 }, 1, null],
  ])('%s', (_name, r, eventId, want) => {
    expect(runningBackupOf(report(r), eventId, running)?.ingestId ?? null).toBe(want);
  });

  const cascade = (cardFree: boolean) => ({
    primaryId: 1,
    primary: 'Main SSD',
    cardFree,
    copiesLeft: 4,
    secondaries: [],
  });
  it.each<[string, Progress | null, string]>([
    ['no backup', null, ''],
    ['a backup that is no cascade', live(1, 1, 9), ''],
    ['a cascade still reading the card', live(1, 1, 9, cascade(false)), ''],
    [
      'a cascade whose card is free',
      live(1, 1, 9, cascade(true)),
      'The card can be removed — 4 more copies are being made from Main SSD',
    ],
  ])('the line for %s', (_name, p, want) => expect(cardFreeLine(p)).toBe(want));
});
