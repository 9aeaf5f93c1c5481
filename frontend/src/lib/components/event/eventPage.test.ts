import { describe, expect, it } from 'vitest';
import type { CardReport, CardSummary, CloseSummary, LocationView, Volume } from '../../api/types';
import {
  backUpButton,
  checkResult,
  checkToast,
  closeQuestion,
  insertedBadge,
  insertedLines,
  locationTile,
  mayCloseAnyway,
  notBackedUp,
  pageBanner,
  unreadable,
  type BannerInput,
  type InsertedCard,
  type Inspection,
} from './eventPage';
import { Inspections } from './inspections.svelte';
import { PageActions } from './actions.svelte';

function report(over: Partial<CardReport> = {}): CardReport {
  return {
    eventId: 1,
    eventStatus: 'open',
    volume: { path: '/v/EOS', name: 'EOS', uuid: '', capacity: 0, removable: true, internal: false, solidState: false },
    isCamera: true,
    cardId: 3,
    label: 'EOS',
    state: 'new',
    files: 3,
    bytes: 3000,
    newFiles: 3,
    remainingFiles: 3,
    remainingBytes: 3000,
    otherEvents: [],
    locations: null,
    auto: { locationIds: null },
    minCopies: 1,
    canBackup: true,
    running: false,
    needsOwner: false,
    owner: '',
    ownerLocked: false,
    readTwice: false,
    ...over,
  };
}

const volume = (path: string, capacity = 0): Volume => ({
  path,
  name: '',
  uuid: '',
  capacity,
  removable: true,
  internal: false,
  solidState: false,
});

function card(name: string, inspection: Inspection): InsertedCard {
  return { path: `/v/${name}`, name, volume: volume(`/v/${name}`), inspection };
}
const read = (name: string, over: Partial<CardReport> = {}) => card(name, { state: 'done', report: report(over) });
const broken = (name: string) => card(name, { state: 'failed', error: 'cannot read card: I/O error' });

const summary = (state: string): CardSummary => ({
  cardId: 1,
  label: 'A001',
  files: 3,
  bytes: 3000,
  backedUpFiles: 3,
  pendingCopies: 0,
  failedCopies: 0,
  verifiedAt: {},
  removedAt: {},
  freedFiles: 0,
  state,
});

describe('inserted cards that still need the person', () => {
  it.each<[string, InsertedCard, boolean]>([
    ['a new card of no other event', read('A'), true],
    [
      'a partly backed-up card',
      read('A', { state: 'partial', otherEvents: [{ id: 2, name: 'X', status: 'open' }] }),
      true,
    ],
    ['a new card of another event', read('A', { otherEvents: [{ id: 2, name: 'X', status: 'closed' }] }), false],
    ['a card already backed up', read('A', { state: 'full' }), false],
    ['a card being backed up', read('A', { running: true }), false],
    ['an empty card', read('A', { files: 0 }), false],
    ['a card still being read', card('A', { state: 'reading' }), false],
    ['a card that cannot be read', broken('A'), false],
  ])('%s: %s', (_, c, waits) => {
    expect(notBackedUp([c]).length).toBe(waits ? 1 : 0);
    expect(unreadable([c]).length).toBe(c.inspection.state === 'failed' ? 1 : 0);
  });
});

describe('the one banner', () => {
  const base: BannerInput = {
    event: { status: 'open' },
    problems: [],
    cards: [summary('full')],
    health: 'ok',
    inserted: [],
  };
  const text = (over: Partial<BannerInput>) => pageBanner({ ...base, ...over });

  it('takes the first that applies, in order', () => {
    const everything: Partial<BannerInput> = {
      problems: ['A001: 2 failed copies'],
      inserted: [read('EOS'), broken('NIKON')],
    };
    expect(text({ ...everything, event: { status: 'closed', closedAt: 'x' } })).toMatchObject({
      kind: 'ok',
      text: 'Closed x. This event no longer accepts backups.',
      more: '',
    });
    expect(text(everything)).toMatchObject({ kind: 'error', text: 'Needs attention', list: ['A001: 2 failed copies'] });
    expect(text({ ...everything, problems: [] })?.text).toBe('EOS is inserted but not backed up yet.');
    expect(text({ inserted: [broken('NIKON')] })?.text).toBe(
      "Can't read NIKON — eject it and insert again to check its backup.",
    );
    expect(text({})).toMatchObject({ kind: 'ok', text: 'All cards backed up and verified.' });
  });

  it('counts several cards and words several unreadable ones in the plural', () => {
    expect(text({ inserted: [read('EOS'), read('NIKON', { state: 'partial' })] })?.text).toBe(
      '2 inserted cards are not backed up yet.',
    );
    expect(text({ inserted: [broken('EOS'), broken('NIKON')] })?.text).toBe(
      "Can't read EOS, NIKON — eject them and insert again to check their backup.",
    );
  });

  it('says why an event was closed despite problems, as a warning', () => {
    expect(text({ event: { status: 'closed', closedAt: 'x', overrideReason: 'client has the files' } })).toMatchObject({
      kind: 'warn',
      more: 'Closed with problems — reason: “client has the files”.',
    });
  });

  it('speaks of inserted cards only while the event is open', () => {
    const closing = { event: { status: 'closing' as const }, health: 'busy' };
    expect(text({ ...closing, inserted: [read('EOS')] })).toBeNull();
    expect(text({ ...closing, inserted: [broken('EOS')] })).toBeNull();
  });

  it.each<[string, Partial<BannerInput>]>([
    ['no cards yet', { cards: [] }],
    ['health not ok', { health: 'busy' }],
    ['a card copying', { cards: [summary('copying')] }],
    ['an inserted card being backed up', { inserted: [read('EOS', { running: true })] }],
    ['an inserted card not read yet', { inserted: [card('EOS', { state: 'reading' })] }],
  ])('does not call everything safe with %s', (_, over) => {
    expect(text(over)).toBeNull();
  });
});

describe('closing', () => {
  it('asks about one card or several', () => {
    expect(closeQuestion(['EOS'])).toBe('EOS is inserted but not backed up. Close the event anyway?');
    expect(closeQuestion(['EOS', 'NIKON'])).toBe('EOS, NIKON are inserted but not backed up. Close the event anyway?');
  });

  const check = (over: Partial<CloseSummary>): CloseSummary => ({
    eventId: 1,
    checkedAt: '',
    duration: '1.25s',
    cards: null,
    locations: null,
    problems: [],
    allGood: true,
    reverified: 6,
    summaryHash: '',
    ...over,
  });

  // The problems a close would be forced over are the ones the running check is still finding:
  // "Close anyway" waits for it, and for a close under way, however it was ticked and reasoned.
  it.each(['check', 'close'])('offers "Close anyway" only once the %s has ended', async (name) => {
    const actions = new PageActions(() => {});
    let finish!: () => void;
    const running = actions.run(name, () => new Promise<void>((r) => (finish = r)));
    expect(mayCloseAnyway(true, 'client has the files', actions.busy)).toBe(false);
    finish();
    expect(await running).toBe(true);
    expect(mayCloseAnyway(true, 'client has the files', actions.busy)).toBe(true);
  });

  it('words the final check', () => {
    expect(checkResult(check({}), 2)).toEqual({
      kind: 'ok',
      text: 'All good: 6 copies re-verified in 1.2 s. Every file has 2+ verified copies.',
      problems: [],
    });
    const problems = ['A001: 1 failed copies (final check: hash mismatch: /m/x)'];
    expect(checkResult(check({ allGood: false, reverified: 5, problems }), 2)).toEqual({
      kind: 'error',
      text: 'Problems found (5 copies re-verified):',
      problems,
    });
    // One copy is a copy, and a short check reads in milliseconds with a space.
    expect(checkResult(check({ reverified: 1, duration: '247ms' }), 1).text).toBe(
      'All good: 1 copy re-verified in 247 ms. Every file has 1+ verified copies.',
    );
  });
});

describe('an inserted card tile', () => {
  it.each<[string, Inspection, string, string]>([
    ['reading', { state: 'reading' }, 'Reading…', 'neutral'],
    ['failed', { state: 'failed', error: 'x' }, "Can't read", 'bad'],
    [
      'running wins over full',
      { state: 'done', report: report({ running: true, state: 'full' }) },
      'Backing up…',
      'busy',
    ],
    ['full', { state: 'done', report: report({ state: 'full' }) }, 'Already backed up', 'ok'],
    ['partial', { state: 'done', report: report({ state: 'partial' }) }, 'Partly backed up', 'warn'],
    [
      'of another event',
      { state: 'done', report: report({ otherEvents: [{ id: 2, name: 'X', status: 'open' }] }) },
      'From another event',
      'neutral',
    ],
    ['new', { state: 'done', report: report() }, 'Not backed up yet', 'bad'],
  ])('badge while %s', (_, i, text, kind) => {
    expect(insertedBadge(i)).toEqual({ text, kind });
  });

  // The button stays "Back up" and waits whenever the report refuses the card, however much is
  // left on it, and says why on hover.
  it.each<[string, Inspection, ReturnType<typeof backUpButton>]>([
    [
      'it can be backed up',
      { state: 'done', report: report() },
      { text: 'Back up 3.0 KB', enabled: true, shown: true, reason: '' },
    ],
    [
      'the event is closing',
      {
        state: 'done',
        report: report({ canBackup: false, reason: 'this event is closing; cancel the close to add cards' }),
      },
      { text: 'Back up', enabled: false, shown: true, reason: 'this event is closing; cancel the close to add cards' },
    ],
    [
      'it is already backed up',
      {
        state: 'done',
        report: report({ state: 'full', remainingBytes: 0, canBackup: false, reason: 'already backed up' }),
      },
      { text: 'Back up', enabled: false, shown: false, reason: '' },
    ],
    [
      'it is being backed up',
      { state: 'done', report: report({ running: true, canBackup: false, reason: 'this card is being backed up' }) },
      { text: 'Back up', enabled: false, shown: false, reason: '' },
    ],
    [
      'it is refused without a reason',
      { state: 'done', report: report({ state: 'partial', canBackup: false }) },
      { text: 'Back up', enabled: false, shown: true, reason: '' },
    ],
    ['it is still being read', { state: 'reading' }, { text: 'Back up', enabled: false, shown: true, reason: '' }],
    [
      'it cannot be read',
      { state: 'failed', error: 'cannot read card: I/O error' },
      { text: 'Back up', enabled: false, shown: true, reason: 'cannot read card: I/O error' },
    ],
  ])('Back up button when %s', (_, i, want) => {
    expect(backUpButton(i)).toEqual(want);
  });

  it('toasts what a check found: good news only when nothing is left', () => {
    expect(checkToast('EOS', { state: 'done', report: report({ state: 'full' }) })).toEqual({
      text: 'EOS: Already backed up',
      kind: 'ok',
    });
    expect(checkToast('EOS', { state: 'done', report: report() }).kind).toBe('warn');
    expect(checkToast('EOS', { state: 'failed', error: 'card at /v/EOS is no longer inserted' })).toEqual({
      text: 'EOS: card at /v/EOS is no longer inserted',
      kind: 'error',
    });
  });

  it('says what is left, whose it is and where else it went', () => {
    const lines = insertedLines(
      volume('/v/EOS', 64e9),
      report({
        state: 'partial',
        files: 120,
        bytes: 3.2e9,
        remainingFiles: 10,
        remainingBytes: 2.5e8,
        newFiles: 4,
        label: 'EOS-c3',
        owner: 'Anna Berg',
        ownerLocked: true,
        otherEvents: [
          { id: 4, name: 'Jones party', status: 'closed' },
          { id: 2, name: 'Rehearsal', status: 'open' },
        ],
      }),
    );
    expect(lines).toEqual({
      size: '120 files · 3.2 GB on a 64.0 GB card',
      remaining: '10 files (250 MB) to back up · 4 new',
      identity: 'Owner: Anna Berg · Label in this event: EOS-c3 · also in Jones party, Rehearsal',
    });
    // Nothing left to say about what remains while it copies or once it is all backed up.
    const running = insertedLines(
      volume('/v/EOS'),
      report({ running: true, canBackup: false, reason: 'this card is being backed up' }),
    );
    expect(running).toMatchObject({ size: '3 files · 3.0 KB', remaining: '', identity: 'New card' });
    const full = insertedLines(
      volume('/v/EOS'),
      report({ state: 'full', canBackup: false, reason: 'already backed up' }),
    );
    expect(full).toMatchObject({ remaining: '' });
    // One file is one file.
    const one = insertedLines(
      volume('/v/EOS'),
      report({ files: 1, remainingFiles: 1, bytes: 1.8e6, remainingBytes: 1.8e6 }),
    );
    expect(one).toMatchObject({ size: '1 file · 1.8 MB', remaining: '1 file (1.8 MB) to back up' });
  });
});

describe('a location tile', () => {
  const location = (over: Partial<LocationView>, status: Partial<LocationView['status']> = {}): LocationView => ({
    id: 1,
    kind: 'drive',
    label: 'Main SSD',
    volumeUuid: '',
    rootPath: '/m/SSD/Brimstow',
    solidState: true,
    checksOff: false,
    status: { online: true, free: 4e11, usable: 4e11, total: 1e12, ...status },
    verifiedFiles: 120,
    pendingBytes: 0,
    failedCopies: 0,
    unackedDiscrepancies: 0,
    lowSpace: false,
    ...over,
  });

  it('says whether the drive is there and has room, and what waits for it', () => {
    expect(locationTile(location({}))).toEqual({
      badge: { kind: 'ok', text: 'Online' },
      space: '400 GB free of 1.0 TB',
      copies: '120 files verified here',
      review: '',
      bad: false,
    });
    expect(locationTile(location({ lowSpace: true, pendingBytes: 5e11 }))).toMatchObject({
      badge: { kind: 'bad', text: 'Low space' },
      space: '400 GB free of 1.0 TB · 500 GB queued',
      bad: true,
    });
    const offline = locationTile(location({ pendingBytes: 2e9 }, { online: false, reason: 'not connected' }));
    expect(offline).toMatchObject({
      badge: { kind: 'neutral', text: 'Offline' },
      space: 'not connected · 2.0 GB queued',
      bad: false,
    });
  });

  it.each<[string, Partial<LocationView>, Partial<ReturnType<typeof locationTile>>]>([
    ['failed copies', { failedCopies: 2 }, { copies: '120 files verified here · 2 failed', bad: true }],
    [
      'differences to review',
      { unackedDiscrepancies: 3 },
      { review: '3 differences to review in Locations', bad: true },
    ],
  ])('is marked for %s', (_, over, view) => {
    expect(locationTile(location(over))).toMatchObject(view);
  });
});

describe('the inspections of the inserted cards', () => {
  function later<T>() {
    const calls: { path: string; resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
    const inspect = (path: string) => new Promise<T>((resolve, reject) => calls.push({ path, resolve, reject }));
    return { calls, inspect };
  }

  it('keeps each card’s last result until the next answers, and drops cards taken out', async () => {
    const s = new Inspections();
    const c = later<CardReport>();
    let round = s.run(['/v/A', '/v/B'], c.inspect);
    expect(s.byPath.get('/v/A')).toEqual({ state: 'reading' });
    c.calls[0].resolve(report({ label: 'A' }));
    c.calls[1].reject(new Error('cannot read card: I/O error'));
    await round;
    expect(s.byPath.get('/v/B')).toEqual({ state: 'failed', error: 'cannot read card: I/O error' });

    round = s.run(['/v/A'], c.inspect);
    expect([...s.byPath.keys()]).toEqual(['/v/A']);
    expect(s.byPath.get('/v/A')).toMatchObject({ state: 'done' });
    c.calls[2].resolve(report({ label: 'A2' }));
    await round;
    expect(s.byPath.get('/v/A')).toMatchObject({ report: { label: 'A2' } });
  });

  it('drops the answers of a round a newer one replaced', async () => {
    const s = new Inspections();
    const c = later<CardReport>();
    const first = s.run(['/v/A'], c.inspect);
    const second = s.run(['/v/A'], c.inspect);
    c.calls[1].resolve(report({ label: 'new' }));
    await second;
    c.calls[0].resolve(report({ label: 'old' }));
    await first;
    expect(s.byPath.get('/v/A')).toMatchObject({ report: { label: 'new' } });
  });
});
