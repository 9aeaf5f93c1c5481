// The rules of the maintenance controls, apart from the markup: what freeing space on a drive would
// remove and when it may go ahead, what deleting an event removes and when the name typed allows
// it, and when a card's new owner may be saved.
import type { DeleteSummary, LocationStatus, RemoveResult, SpaceCandidate } from '../../api/types';
import type { ToastKind } from '../../stores/toasts.svelte';
import { count, formatBytes, plural } from '../../utils/format';

// ---- Freeing space on a location ----

// The person's own ticks by backup id. A candidate without an entry keeps the plan's suggestion, so
// a plan loaded again (after a partly failed removal) keeps what was ticked and starts new
// candidates at their suggestion; ticks of backups no longer listed have no effect.
export type Picks = Readonly<Record<number, boolean>>;

export function isPicked(c: SpaceCandidate, picks: Picks): boolean {
  return picks[c.backupId] ?? c.suggested;
}

export interface Selection {
  ids: number[]; // in the plan's order
  count: number;
  bytes: number;
  lastCopyFiles: number; // files in the selection that have no verified copy elsewhere
}

export function selection(candidates: SpaceCandidate[], picks: Picks): Selection {
  const chosen = candidates.filter((c) => isPicked(c, picks));
  return {
    ids: chosen.map((c) => c.backupId),
    count: chosen.length,
    bytes: chosen.reduce((n, c) => n + c.bytes, 0),
    lastCopyFiles: chosen.reduce((n, c) => n + c.lastCopyFiles, 0),
  };
}

// Every listed candidate set to `pick(c)`: "Select suggested", "Select none", "select whole event".
export function pickAll(
  candidates: SpaceCandidate[],
  picks: Picks,
  pick: (c: SpaceCandidate) => boolean | undefined,
): Picks {
  const next: Record<number, boolean> = { ...picks };
  for (const c of candidates) {
    const p = pick(c);
    if (p !== undefined) next[c.backupId] = p;
  }
  return next;
}

export const pickSuggested = (candidates: SpaceCandidate[], picks: Picks) =>
  pickAll(candidates, picks, (c) => c.suggested);
export const pickNone = (candidates: SpaceCandidate[], picks: Picks) => pickAll(candidates, picks, () => false);
// Ticks every candidate of the event and leaves the others as they are.
export const pickEvent = (candidates: SpaceCandidate[], picks: Picks, eventId: number) =>
  pickAll(candidates, picks, (c) => (c.eventId === eventId ? true : undefined));

// Whether the selection holds last copies, of any of its backups: then the person confirms by
// typing the location's label, and the removal is sent as confirmed (the program refuses last
// copies otherwise).
export function needsConfirmation(s: Selection): boolean {
  return s.lastCopyFiles > 0;
}

// Whether the red delete button may be pressed. Last copies need the location's label typed, so
// that nobody loses files for good with one click.
// Why the removal waits, said beside its button: '' when it can go (or while it runs).
export function removeWaitsFor(s: {
  online: boolean;
  selected: Selection;
  running: boolean;
  typed: string;
  label: string;
}): string {
  if (s.running) return '';
  if (!s.online) return `Connect ${s.label} to free up space on it`;
  if (s.selected.count === 0) return 'Select the backups to remove';
  if (needsConfirmation(s.selected) && s.typed.trim() !== s.label) return `Type ${s.label} above to confirm`;
  return '';
}

export function mayRemove(s: {
  online: boolean;
  selected: Selection;
  running: boolean;
  typed: string;
  label: string;
}): boolean {
  if (!s.online || s.selected.count === 0 || s.running) return false;
  return !needsConfirmation(s.selected) || s.typed.trim() === s.label;
}

export function spaceText(label: string, status: LocationStatus, selectedBytes: number): string {
  if (!status.online) return `${label} is offline (${status.reason ?? ''}). Connect it to delete backups.`;
  const now = `${formatBytes(status.free)} free of ${formatBytes(status.total)}`;
  if (selectedBytes <= 0) return now;
  return `${now} → ${formatBytes(status.free + selectedBytes)} free after removing ${formatBytes(selectedBytes)}`;
}

export function openEventText(bytes: number): string {
  return bytes > 0 ? `${formatBytes(bytes)} on this drive belongs to events that are still open.` : '';
}

export function suggestedText(bytes: number): string {
  return `Suggested: backups whose files are all verified on another location (${formatBytes(bytes)}).`;
}

// The "Other copies" cell: safe with where else the files are, or how many files exist only here.
export interface OtherCopies {
  safe: boolean;
  badge: string;
  text: string;
}

export function otherCopies(c: SpaceCandidate): OtherCopies {
  const others = (c.otherLocations ?? []).join(', ');
  if (c.lastCopyFiles === 0) return { safe: true, badge: 'Safe', text: others ? `also on ${others}` : '' };
  // "all files" reads right for one file too; a count takes its plural.
  const files = c.lastCopyFiles >= c.files ? 'all files' : plural(c.lastCopyFiles, 'file');
  const verb = c.lastCopyFiles === 1 && files !== 'all files' ? 'exists' : 'exist';
  return { safe: false, badge: 'Only copy', text: `${files} ${verb} only here${others ? ` · also on ${others}` : ''}` };
}

export function lastCopyWarning(files: number): string {
  return (
    `${plural(files, 'file')} in your selection ${files === 1 ? 'has' : 'have'} no verified copy anywhere else. ` +
    'Deleting them here loses them for good unless you have another backup outside this app.'
  );
}

export const typeLabelText = (label: string) => `Type ${label} to delete them anyway`;

export const selectedText = (s: Selection) => `${s.count} selected · ${formatBytes(s.bytes)}`;

export const removeButtonText = (s: Selection) => `Delete ${plural(s.count, 'backup')} (${formatBytes(s.bytes)})`;

// The banner of a removal that left files behind: the first five errors, one per line, then how
// many more there were.
export function removeErrorLines(errors: string[]): string[] {
  const shown = errors.slice(0, 5);
  if (errors.length > 5) shown.push(`…and ${errors.length - 5} more`);
  return shown;
}

export function removeToast(label: string, r: RemoveResult): { text: string; kind: ToastKind } {
  if (r.error) return { text: `Freed ${formatBytes(r.bytes)} on ${label}, then the removal stopped`, kind: 'error' };
  if (r.errors.length > 0)
    return { text: `Freed ${formatBytes(r.bytes)} — some files could not be deleted`, kind: 'warn' };
  return { text: `Freed ${formatBytes(r.bytes)} on ${label}: ${plural(r.backups, 'backup')} removed`, kind: 'ok' };
}

// ---- Deleting an event ----

// Only the exact name will do: blanks around it are forgiven, a different case or spacing inside
// it is not, so the person has looked at which event goes.
export function mayDeleteEvent(typed: string, name: string, running: boolean): boolean {
  return !running && typed.trim() === name;
}

// Why "Delete event" waits, said beside it: '' once the name is typed as it is.
export function deleteWaitsFor(typed: string, name: string): string {
  if (typed.trim() === name) return '';
  return typed.trim() === '' ? 'Type the event name to delete it' : 'The name typed is not the event name';
}

export function deleteSummaryText(s: DeleteSummary): string {
  const differences = s.differences > 0 ? ` and ${plural(s.differences, 'drive difference')}` : '';
  return (
    `This removes the event and all of its backup records: ${plural(s.cards, 'card')}, ` +
    `${plural(s.backups, 'backup')}, ${plural(s.files, 'file')} (${count(s.copies, 'copy', 'copies')})${differences}.`
  );
}

export function keptCardsText(s: DeleteSummary): string {
  return s.cardsKept > 0
    ? `${s.cardsKept} of the cards were also used in other events; those events are not affected.`
    : '';
}

export const deletedToast = (name: string) => `Event “${name}” deleted`;

// ---- A card's owner ----

// The owner as the program keeps it: runs of white space become one blank, none at the ends.
export function cleanOwner(text: string): string {
  return text.trim().split(/\s+/u).filter(Boolean).join(' ');
}

// "Save" moves folders on every drive: only for a name that is there and is a change.
export function maySaveOwner(text: string, current: string | undefined, running: boolean): boolean {
  const owner = cleanOwner(text);
  return !running && owner !== '' && owner !== (current ?? '');
}

export const ownerToast = (label: string, owner: string) => `${label} now belongs to ${owner}; its folders were moved`;

// ---- Exporting the report ----

// A cancelled save dialog gives no path and says nothing.
export const exportToast = (path: string) => (path ? `Report saved to ${path}` : '');
