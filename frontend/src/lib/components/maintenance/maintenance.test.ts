import { describe, expect, it } from 'vitest';
import type { SpaceCandidate } from '../../api/types';
import {
  cleanOwner,
  deleteSummaryText,
  keptCardsText,
  deleteWaitsFor,
  mayDeleteEvent,
  mayRemove,
  maySaveOwner,
  needsConfirmation,
  otherCopies,
  pickEvent,
  pickNone,
  pickSuggested,
  removeButtonText,
  removeErrorLines,
  removeToast,
  removeWaitsFor,
  selection,
  spaceText,
  type Picks,
} from './maintenance';

function candidate(backupId: number, r: Partial<SpaceCandidate> = {}): SpaceCandidate {
  const lastCopyFiles = r.lastCopyFiles ?? 0;
  return {
    backupId,
    ingestId: backupId,
    eventId: 1,
    eventName: 'Smith wedding',
    eventDate: '2026-06-01',
    closedAt: '',
    cardLabel: 'EOS-c1',
    startedAt: '2026-06-01T10:00:00Z',
    files: 3,
    bytes: 3000,
    lastCopyFiles,
    otherLocations: ['Archive HDD'],
    suggested: lastCopyFiles === 0,
    ...r,
  };
}

describe('the free-up-space selection', () => {
  // B1 and B3 are safe, B2 holds last copies, B4 belongs to another event.
  const plan = [
    candidate(1),
    candidate(2, { files: 2, lastCopyFiles: 2, bytes: 5000, otherLocations: [] }),
    candidate(3, { bytes: 1000 }),
    candidate(4, { eventId: 2, lastCopyFiles: 1, bytes: 700 }),
  ];

  it('starts at the suggestion and follows the ticks the person made', () => {
    expect(selection(plan, {})).toEqual({ ids: [1, 3], count: 2, bytes: 4000, lastCopyFiles: 0 });
    const picks: Picks = { 1: false, 2: true };
    expect(selection(plan, picks)).toEqual({ ids: [2, 3], count: 2, bytes: 6000, lastCopyFiles: 2 });
    // Reloaded after a partly failed removal: B3 went, its tick goes with it; a new one is suggested.
    const reloaded = [plan[1], candidate(9, { bytes: 10 })];
    expect(selection(reloaded, { ...picks, 3: true }).ids).toEqual([2, 9]);
  });

  it('selects the suggested, none, or a whole event', () => {
    const mixed: Picks = { 1: false, 2: true, 4: true };
    expect(selection(plan, pickSuggested(plan, mixed)).ids).toEqual([1, 3]);
    expect(selection(plan, pickNone(plan, mixed)).count).toBe(0);
    // The whole event adds its backups and leaves the other event's tick alone.
    expect(selection(plan, pickEvent(plan, { 4: true, 3: false }, 1)).ids).toEqual([1, 2, 3, 4]);
    expect(selection(plan, pickEvent(plan, pickNone(plan, {}), 2)).ids).toEqual([4]);
  });

  const lastCopies = selection(plan, { 2: true });
  const safe = selection(plan, {});
  it.each([
    ['safe backups of an online drive', true, safe, '', true],
    ['the drive is offline', false, safe, '', false],
    ['nothing is selected', true, selection(plan, pickNone(plan, {})), '', false],
    ['last copies, nothing typed', true, lastCopies, '', false],
    ['last copies, the label in another case', true, lastCopies, 'main ssd', false],
    ['last copies, part of the label', true, lastCopies, 'Main', false],
    ['last copies, the label with blanks around', true, lastCopies, '  Main SSD ', true],
    ['last copies, inner blanks doubled', true, lastCopies, 'Main  SSD', false],
  ])('delete button: %s', (_, online, selected, typed, want) => {
    expect(mayRemove({ online, selected, running: false, typed, label: 'Main SSD' })).toBe(want);
    // A refusal is always said beside the button, and only a refusal.
    expect(removeWaitsFor({ online, selected, running: false, typed, label: 'Main SSD' }) === '').toBe(want);
  });
  it('says what the removal waits for', () => {
    const s = { online: true, selected: lastCopies, running: false, typed: '', label: 'Main SSD' };
    expect(removeWaitsFor(s)).toBe('Type Main SSD above to confirm');
    expect(removeWaitsFor({ ...s, online: false })).toBe('Connect Main SSD to free up space on it');
    expect(removeWaitsFor({ ...s, selected: selection(plan, pickNone(plan, {})) })).toBe(
      'Select the backups to remove',
    );
  });
  // Every selected backup's last copies count, wherever it stands in the plan, and a single one
  // is enough to ask for the label and to send the removal as confirmed.
  it.each<[string, Picks, number]>([
    ['two backups with last copies and safe ones', { 2: true, 4: true }, 3],
    ['only the two with last copies', { 1: false, 2: true, 3: false, 4: true }, 3],
    ['one last copy beside safe backups', { 4: true }, 1],
    ['safe backups only', {}, 0],
  ])('last copies of %s', (_, picks, total) => {
    const selected = selection(plan, picks);
    expect(selected.lastCopyFiles).toBe(total);
    expect(needsConfirmation(selected)).toBe(total > 0);
    expect(mayRemove({ online: true, selected, running: false, typed: '', label: 'Main SSD' })).toBe(total === 0);
    expect(mayRemove({ online: true, selected, running: false, typed: 'Main SSD', label: 'Main SSD' })).toBe(true);
  });
  it('keeps the delete button disabled while a removal runs', () => {
    expect(mayRemove({ online: true, selected: safe, running: true, typed: '', label: 'Main SSD' })).toBe(false);
  });

  it('words the button, the room and the other copies', () => {
    expect(removeButtonText(selection(plan, { 3: false }))).toBe('Delete 1 backup (3.0 KB)');
    expect(removeButtonText(safe)).toBe('Delete 2 backups (4.0 KB)');
    const online = { online: true, free: 1_000_000, usable: 1_000_000, total: 64_000_000 };
    expect(spaceText('Main SSD', online, 0)).toBe('1.0 MB free of 64.0 MB');
    expect(spaceText('Main SSD', online, 500_000)).toBe('1.0 MB free of 64.0 MB → 1.5 MB free after removing 500 KB');
    expect(spaceText('Main SSD', { ...online, online: false, reason: 'not connected' }, 500_000)).toBe(
      'Main SSD is offline (not connected). Connect it to delete backups.',
    );
    expect(otherCopies(candidate(1, { otherLocations: ['A', 'B'] }))).toEqual({
      safe: true,
      badge: 'Safe',
      text: 'also on A, B',
    });
    expect(otherCopies(plan[1]).text).toBe('all files exist only here');
    expect(otherCopies(candidate(5, { lastCopyFiles: 1, otherLocations: ['A'] })).text).toBe(
      '1 file exists only here · also on A',
    );
    expect(otherCopies(candidate(5, { lastCopyFiles: 2 })).text).toBe('2 files exist only here · also on Archive HDD');
  });

  it('reports a removal, with at most five of its errors', () => {
    const errors = Array.from({ length: 7 }, (_, i) => `/m/B/f${i}: permission denied`);
    expect(removeErrorLines(errors.slice(0, 5))).toEqual(errors.slice(0, 5));
    expect(removeErrorLines(errors)).toEqual([...errors.slice(0, 5), '…and 2 more']);
    const result = { backups: 1, files: 3, bytes: 3000, lastCopyFiles: 0, errors: [] };
    expect(removeToast('Main SSD', result)).toEqual({ text: 'Freed 3.0 KB on Main SSD: 1 backup removed', kind: 'ok' });
    expect(removeToast('Main SSD', { ...result, errors })).toEqual({
      text: 'Freed 3.0 KB — some files could not be deleted',
      kind: 'warn',
    });
    // A library failure part way is worse than files left behind, with them or without.
    for (const more of [[], errors]) {
      expect(
        removeToast('Main SSD', { ...result, errors: more, error: 'B2: 4 files were deleted from Main SSD, but …' }),
      ).toEqual({
        text: 'Freed 3.0 KB on Main SSD, then the removal stopped',
        kind: 'error',
      });
    }
  });
});

describe('deleting an event', () => {
  it.each([
    ['Smith wedding', true],
    ['  Smith wedding  ', true],
    ['smith wedding', false],
    ['Smith Wedding', false],
    ['Smith  wedding', false],
    ['Smith', false],
    ['', false],
  ])('typing %j allows it: %s', (typed, want) => {
    expect(mayDeleteEvent(typed, 'Smith wedding', false)).toBe(want);
    // What it waits for is said exactly when it waits.
    expect(deleteWaitsFor(typed, 'Smith wedding') === '').toBe(want);
  });
  it('says whether the name is missing or wrong', () => {
    expect(deleteWaitsFor('  ', 'Smith wedding')).toBe('Type the event name to delete it');
    expect(deleteWaitsFor('Smith', 'Smith wedding')).toBe('The name typed is not the event name');
  });
  it('is not allowed twice at once', () => expect(mayDeleteEvent('Smith wedding', 'Smith wedding', true)).toBe(false));

  it('says what goes and what stays', () => {
    const s = { cards: 1, cardsKept: 0, backups: 2, files: 3, copies: 6, differences: 0 };
    expect(deleteSummaryText(s)).toBe(
      'This removes the event and all of its backup records: 1 card, 2 backups, 3 files (6 copies).',
    );
    expect(deleteSummaryText({ ...s, cards: 2, backups: 1, differences: 4 })).toBe(
      'This removes the event and all of its backup records: 2 cards, 1 backup, 3 files (6 copies) and 4 drive differences.',
    );
    expect(keptCardsText(s)).toBe('');
    expect(keptCardsText({ ...s, cardsKept: 1 })).toBe(
      '1 of the cards were also used in other events; those events are not affected.',
    );
  });
});

describe('the owner editor', () => {
  it.each([
    ['', 'Anna', false],
    ['   ', 'Anna', false],
    ['Anna', 'Anna', false],
    [' Anna ', 'Anna', false],
    ['Anna  Berg', 'Anna Berg', false], // the program keeps one blank: nothing would change
    ['anna', 'Anna', true], // a different case is a different folder
    ['Ben', 'Anna', true],
    ['Ben', undefined, true],
  ])('Save for %j when the owner is %j: %s', (text, current, want) => {
    expect(maySaveOwner(text, current, false)).toBe(want);
  });
  it('is disabled while an action runs, and sends the name as the program keeps it', () => {
    expect(maySaveOwner('Ben', 'Anna', true)).toBe(false);
    expect(cleanOwner('  Second \t shooter\u00a0B ')).toBe('Second shooter B');
  });
});
