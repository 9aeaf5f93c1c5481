// The backups table of the event page: one row per card insertion and location, what its status
// badge and counts say, whether it can be cancelled or retried, and its detail row.
import type { Backup, Event } from '../../api/types';
import type { BadgeKind } from '../ui/kinds';
import { count, formatBytes, formatTime } from '../../utils/format';

export function backupBadge(status: string): { kind: BadgeKind; text: string } {
  switch (status) {
    case 'copying':
      return { kind: 'busy', text: 'Copying…' };
    case 'verified':
      return { kind: 'ok', text: 'Verified' };
    case 'failed':
      return { kind: 'bad', text: 'Failed copies' };
    case 'incomplete':
      return { kind: 'warn', text: 'Incomplete' };
    case 'up_to_date':
      return { kind: 'neutral', text: 'Nothing to copy' };
    case 'removed':
      return { kind: 'neutral', text: 'Removed from drive' };
    default:
      return { kind: 'neutral', text: status };
  }
}

// A card inserted again once it is all backed up leaves, per location, a backup that had nothing
// to copy: the table leaves those out, and says beneath it how many it left out.
export function listedBackups(list: Backup[]): { shown: Backup[]; note: string } {
  const shown = list.filter((b) => b.status !== 'up_to_date' || b.running || b.files > 0);
  const left = list.length - shown.length;
  return { shown, note: left === 0 ? '' : `${count(left, 'backup')} with nothing to copy not shown.` };
}

// How many of the backup's copies were removed to free space: the program sends their count.
export function removedCount(b: Backup): number {
  return Number(b.removed) || 0;
}

// "EOS-c1 (EOS_DIGITAL)": the volume name only when it says something the label does not.
export function sourceCard(b: Backup): { label: string; volume: string } {
  return { label: b.cardLabel, volume: b.volumeName && b.volumeName !== b.cardLabel ? ` (${b.volumeName})` : '' };
}

export function filesText(b: Backup): string {
  if (b.status === 'removed') return `${count(removedCount(b), 'file')} removed ${formatTime(b.removedAt)}`;
  let text = `${b.verified}/${b.files} verified`;
  if (b.failed > 0) text += ` · ${b.failed} failed`;
  if (b.pending > 0 && b.status !== 'copying') text += ` · ${b.pending} pending`;
  return text;
}

// The card of a backup as it is inserted now, found by the inspection of the inserted cards.
export interface InsertedCard {
  path: string;
  name: string;
}

export type BackupAction =
  | { kind: 'none' }
  | { kind: 'cancel' }
  // Without a path the card is not inserted: the retry can only say where the files are.
  | { kind: 'retry'; path: string | null; tooltip: string };

export function backupAction(
  b: Backup,
  event: Pick<Event, 'status'>,
  inserted: InsertedCard | undefined,
): BackupAction {
  if (b.status === 'copying' || b.running) return { kind: 'cancel' };
  if ((b.status === 'failed' || b.status === 'incomplete') && event.status === 'open') {
    return inserted
      ? { kind: 'retry', path: inserted.path, tooltip: `Copy the missing files from ${inserted.name} again` }
      : { kind: 'retry', path: null, tooltip: retryRefusal(b) };
  }
  return { kind: 'none' };
}

export function retryRefusal(b: Backup): string {
  return `Insert card ${b.cardLabel} to retry`;
}

export function retryToast(b: Backup): string {
  return `Retrying ${b.cardLabel} → ${b.locationLabel}…`;
}

export interface Term {
  term: string;
  text: string;
}

// The detail row: everything the library knows of one backup, as terms and descriptions.
export function detailTerms(b: Backup, event: Pick<Event, 'name' | 'date'>, inserted: boolean): Term[] {
  const terms: Term[] = [];
  const add = (term: string, text: string) => terms.push({ term, text });
  add(
    'Backup',
    `B${b.id} · card insertion #${b.ingestId} · locations ${b.chosenBy === 'auto' ? 'chosen by Auto' : 'chosen manually'}`,
  );
  if (b.owner) add('Owner', b.owner);
  add('Source', `${b.cardLabel} · volume “${b.volumeName}”${b.volumeUuid ? ` · ${b.volumeUuid}` : ''}`);
  add('Event', `${event.name} (${event.date})`);
  add('Location', b.locationLabel);
  add('Folder', b.destDir);
  const finished = b.finishedAt ? `\u00a0· finished ${formatTime(b.finishedAt)}` : '';
  add('Started', `${formatTime(b.startedAt)}${finished} · card insertion ${b.ingestStatus}`);
  const removed = removedCount(b);
  add(
    'Copies',
    `${count(b.files, 'file')} (${formatBytes(b.bytes)}): ${b.verified} verified (${formatBytes(b.verifiedBytes)}), ` +
      `${b.pending} pending, ${b.failed} failed${removed > 0 ? `, ${removed} removed` : ''}`,
  );
  if (b.removedAt) {
    const reason = b.removedReason ? ` — “${b.removedReason}”` : '';
    add(
      'Removed',
      `${count(removed, 'file')} (${formatBytes(b.removedBytes ?? 0)}) deleted from ${b.locationLabel} ${formatTime(b.removedAt)} ` +
        `by ${b.removedBy ?? ''} to free space${reason}. The files are no longer on this location.`,
    );
  }
  if (b.lastError) add('Last error', b.lastError);
  if ((b.failed > 0 || b.pending > 0) && !b.running && !inserted) {
    add('Retry', `Insert card ${b.cardLabel} to copy the missing files again.`);
  }
  return terms;
}
