import { describe, expect, it } from 'vitest';
import type { Backup } from '../../api/types';
import { backupAction, detailTerms, filesText, listedBackups } from './backups';
import { formatTime } from '../../utils/format';

function backup(over: Partial<Backup>): Backup {
  return {
    id: 12,
    ingestId: 5,
    eventId: 7,
    cardId: 3,
    cardLabel: 'EOS-c1',
    volumeName: 'EOS_DIGITAL',
    volumeUuid: '',
    locationId: 2,
    locationLabel: 'Main SSD',
    destDir: '/media/ssd/Brimstow/2026-06-01 Smith wedding/EOS-c1',
    chosenBy: 'auto',
    startedAt: '2026-06-01T10:00:00Z',
    ingestStatus: 'done',
    status: 'verified',
    running: false,
    files: 10,
    bytes: 10_000,
    verified: 10,
    verifiedBytes: 10_000,
    pending: 0,
    failed: 0,
    removed: 0 as unknown as Backup['removed'],
    ...over,
  };
}

const open = { status: 'open' as const };
const card = { path: '/media/u/EOS_DIGITAL', name: 'EOS_DIGITAL' };

describe('what a backup row offers', () => {
  it.each<[string, Partial<Backup>, 'open' | 'closed', boolean, string]>([
    ['a running backup is cancelled', { status: 'copying', running: true }, 'open', false, 'cancel'],
    // Its own copies are done while the insertion still copies to another drive.
    ['a verified backup of a running insertion', { status: 'verified', running: true }, 'open', false, 'cancel'],
    ['a verified backup', { status: 'verified' }, 'open', true, 'none'],
    ['a failed backup of a closed event', { status: 'failed' }, 'closed', true, 'none'],
    ['an incomplete backup, card inserted', { status: 'incomplete' }, 'open', true, 'retry'],
    ['a failed backup, card not inserted', { status: 'failed' }, 'open', false, 'retry'],
  ])('%s', (_, over, status, inserted, kind) => {
    expect(backupAction(backup(over), { status }, inserted ? card : undefined).kind).toBe(kind);
  });

  it('retries from the inserted card, or says which card to insert', () => {
    expect(backupAction(backup({ status: 'failed' }), open, card)).toEqual({
      kind: 'retry',
      path: '/media/u/EOS_DIGITAL',
      tooltip: 'Copy the missing files from EOS_DIGITAL again',
    });
    expect(backupAction(backup({ status: 'failed' }), open, undefined)).toEqual({
      kind: 'retry',
      path: null,
      tooltip: 'Insert card EOS-c1 to retry',
    });
  });
});

describe('the rows listed', () => {
  it('leaves out what had nothing to copy, and says how many', () => {
    const copied = backup({ id: 1, status: 'verified', files: 3 });
    const nothing = backup({ id: 2, status: 'up_to_date', files: 0 });
    const starting = backup({ id: 3, status: 'up_to_date', files: 0, running: true });
    expect(listedBackups([copied, nothing, starting])).toEqual({
      shown: [copied, starting],
      note: '1 backup with nothing to copy not shown.',
    });
    expect(listedBackups([copied]).note).toBe('');
    expect(listedBackups([nothing, { ...nothing, id: 4 }]).note).toBe('2 backups with nothing to copy not shown.');
  });
});

describe('the counts of a backup', () => {
  it.each<[Partial<Backup>, string]>([
    [{}, '10/10 verified'],
    [{ status: 'failed', verified: 7, failed: 2, pending: 1 }, '7/10 verified · 2 failed · 1 pending'],
    // While it copies, pending copies are the ones under way: not worth a word.
    [{ status: 'copying', running: true, verified: 4, pending: 6 }, '4/10 verified'],
  ])('%o', (over, text) => {
    expect(filesText(backup(over))).toBe(text);
  });

  it('tells a removed backup by what was removed and when', () => {
    const b = backup({
      status: 'removed',
      removed: 10 as unknown as Backup['removed'],
      removedAt: '2026-07-01T08:00:00Z',
    });
    expect(filesText(b)).toBe(`10 files removed ${formatTime('2026-07-01T08:00:00Z')}`);
  });
});

describe('the detail row', () => {
  const event = { name: 'Smith wedding', date: '2026-06-01' };
  const text = (terms: { term: string; text: string }[], term: string) => terms.find((t) => t.term === term)?.text;

  it('describes a finished backup whose files were removed to free space', () => {
    const terms = detailTerms(
      backup({
        chosenBy: 'manual',
        owner: 'Anna',
        volumeUuid: '1234-ABCD',
        finishedAt: '2026-06-01T10:05:00Z',
        status: 'removed',
        verified: 8,
        verifiedBytes: 8000,
        failed: 2,
        removed: 8 as unknown as Backup['removed'],
        removedAt: '2026-07-01T08:00:00Z',
        removedBy: 'anna@studio',
        removedReason: 'drive full',
        removedBytes: 8000,
        lastError: 'write: no space left on device',
      }),
      event,
      false,
    );
    expect(terms.map((t) => t.term)).toEqual([
      'Backup',
      'Owner',
      'Source',
      'Event',
      'Location',
      'Folder',
      'Started',
      'Copies',
      'Removed',
      'Last error',
      'Retry',
    ]);
    expect(text(terms, 'Backup')).toBe('B12 · card insertion #5 · locations chosen manually');
    expect(text(terms, 'Source')).toBe('EOS-c1 · volume “EOS_DIGITAL” · 1234-ABCD');
    expect(text(terms, 'Started')).toBe(
      `${formatTime('2026-06-01T10:00:00Z')}\u00a0· finished ${formatTime('2026-06-01T10:05:00Z')} · card insertion done`,
    );
    expect(text(terms, 'Copies')).toBe('10 files (10.0 KB): 8 verified (8.0 KB), 0 pending, 2 failed, 8 removed');
    expect(text(terms, 'Removed')).toBe(
      `8 files (8.0 KB) deleted from Main SSD ${formatTime('2026-07-01T08:00:00Z')} by anna@studio to free space` +
        ' — “drive full”. The files are no longer on this location.',
    );
    expect(text(terms, 'Retry')).toBe('Insert card EOS-c1 to copy the missing files again.');
  });

  it('asks for the card only when copies are missing, nothing runs and the card is not in', () => {
    const incomplete = backup({ status: 'incomplete', verified: 6, pending: 4 });
    expect(text(detailTerms(incomplete, event, false), 'Retry')).toBeDefined();
    expect(text(detailTerms(incomplete, event, true), 'Retry')).toBeUndefined();
    expect(text(detailTerms({ ...incomplete, running: true }, event, false), 'Retry')).toBeUndefined();
    expect(detailTerms(backup({}), event, false).map((t) => t.term)).toEqual([
      'Backup',
      'Source',
      'Event',
      'Location',
      'Folder',
      'Started',
      'Copies',
    ]);
  });
});
