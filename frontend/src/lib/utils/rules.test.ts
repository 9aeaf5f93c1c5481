import { describe, expect, it } from 'vitest';
import type { CardReport, LocationOption, Volume } from '../api/types';
import { backUpBlocker, mayBackUp, type BackupChoice } from './backupRule';
import { matches } from './search';
import { cardName, cardToOpen, newSeenState } from './seen';

describe('search', () => {
  it.each([
    ['Café Noir', 'cafe', true],
    ['CAFE', 'café', true],
    ['Zoë & Anaïs — Wedding', 'zoe & anais', true],
    ['Smith wedding', 'WEDD', true],
    ['Smith wedding', 'jones', false],
    ['anything', '', true],
  ])('%s matches %s: %s', (name, q, want) => expect(matches(name, q)).toBe(want));
});

function vol(path: string, name = ''): Volume {
  return { path, name, uuid: '', capacity: 0, removable: true, internal: false, solidState: false };
}

describe('the card panel opens by itself', () => {
  it('never for cards there at the first refresh, once for a later card, again after reinsertion', () => {
    const s = newSeenState();
    const a = vol('/v/A');
    const b = vol('/v/B');
    expect(cardToOpen(s, [a], false)).toBeNull(); // there when the window opened
    expect(cardToOpen(s, [a], false)).toBeNull();
    expect(cardToOpen(s, [a, b], false)).toEqual(b);
    s.seen.add(b.path); // the panel opened for it
    expect(cardToOpen(s, [a, b], false)).toBeNull(); // closed with "Later": stays closed
    expect(cardToOpen(s, [a], false)).toBeNull(); // taken out
    expect(cardToOpen(s, [a, b], false)).toEqual(b); // put back: new again
  });
  it('waits while a panel is open, and takes the first new card in order', () => {
    const s = newSeenState();
    cardToOpen(s, [], false);
    expect(cardToOpen(s, [vol('/v/B'), vol('/v/C')], true)).toBeNull();
    expect(cardToOpen(s, [vol('/v/B'), vol('/v/C')], false)?.path).toBe('/v/B');
  });
  it.each([
    ['/run/media/ann/EOS_DIGITAL', 'EOS', 'EOS_DIGITAL'],
    ['/run/media/ann/EOS_DIGITAL/', 'EOS', 'EOS_DIGITAL'],
    ['', 'Untitled', 'Untitled'],
  ])('names %s after %s', (path, name, want) => expect(cardName(vol(path, name))).toBe(want));
});

function loc(id: number, enough = true): LocationOption {
  return {
    id,
    kind: 'drive',
    label: `L${id}`,
    volumeUuid: '',
    rootPath: '',
    solidState: true,
    checksOff: false,
    status: { online: true, free: 1e9, usable: 1e9, total: 2e9 },
    verifiedFiles: 0,
    pendingBytes: 0,
    failedCopies: 0,
    unackedDiscrepancies: 0,
    lowSpace: false,
    needBytes: 10,
    enough,
  };
}

function report(r: Partial<CardReport> = {}): CardReport {
  return {
    eventId: 1,
    eventStatus: 'open',
    volume: vol('/v/A'),
    isCamera: true,
    cardId: 0,
    label: 'A',
    state: 'new',
    files: 2,
    bytes: 10,
    newFiles: 0,
    remainingFiles: 2,
    remainingBytes: 10,
    otherEvents: [],
    locations: [loc(1), loc(2), loc(3, false)],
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

const auto: BackupChoice = { auto: true, selected: [], acceptFewer: false, owner: '', starting: false };

describe('mayBackUp, and the reason beside its button when it may not', () => {
  const owner = "Enter the card's owner first";
  const none = 'Choose at least one location';
  it.each<[string, CardReport | null, Partial<BackupChoice>, boolean, string]>([
    ['Auto with enough copies', report(), {}, true, ''],
    ['no report yet', null, {}, false, ''],
    ['the report refuses', report({ canBackup: false }), {}, false, ''],
    ['a start is running', report(), { starting: true }, false, ''],
    ['Auto chose nothing', report({ auto: { locationIds: null } }), {}, false, 'locations'],
    ['Auto chose fewer than the minimum', report({ auto: { locationIds: [1] } }), {}, false, 'fewer'],
    ['fewer, accepted', report({ auto: { locationIds: [1] } }), { acceptFewer: true }, true, ''],
    ['manual, two with room', report(), { auto: false, selected: [1, 2] }, true, ''],
    ['manual, nothing ticked', report(), { auto: false, selected: [], acceptFewer: true }, false, none],
    ['manual, a ticked one lacks room', report(), { auto: false, selected: [1, 2, 3] }, false, 'locations'],
    ['an owner is needed', report({ needsOwner: true }), { owner: '  ' }, false, owner],
    ['the owner comes before the locations', report({ needsOwner: true }), { auto: false, selected: [] }, false, owner],
    ['an owner is given', report({ needsOwner: true }), { owner: 'Anna' }, true, ''],
    ['the owner is locked', report({ needsOwner: true, ownerLocked: true }), {}, true, ''],
  ])('%s', (_name, r, c, want, why) => {
    const choice = { ...auto, ...c };
    expect(mayBackUp(r, choice)).toBe(want);
    const blocker = backUpBlocker(r, choice);
    // Every refusal the panel can lift is said; the rest the panel shows otherwise.
    if (why === '') expect(blocker).toBeNull();
    else expect([blocker?.field, blocker?.text]).toContain(why);
  });
});
