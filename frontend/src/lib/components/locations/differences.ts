// The rules of the differences list on the Locations screen: how a difference reads, what a check
// tells the person, and which rows a selection may hold.
import type { Discrepancy, RepairOutcome, RepairProgress } from '../../api/types';
import type { ToastKind } from '../../stores/toasts.svelte';
import { count, formatBytes, formatTime, plural } from '../../utils/format';

// The path as the person knows it inside the location: relative to its root when it lies under
// it ("2026-06-01 Smith/raw/A/IMG_0001.JPG"), else unchanged. The root itself stays whole, since
// an empty text would show nothing at all.
export function shownPath(path: string, root: string): string {
  if (!root) return path;
  const base = root.endsWith('/') ? root : `${root}/`;
  if (path.length > base.length && path.startsWith(base)) return path.slice(base.length);
  return path;
}

const kindTexts: Record<string, string> = {
  missing: 'File missing',
  size_mismatch: 'Size changed',
  hash_mismatch: 'Content changed',
  unexpected: 'Unknown file',
};

// The badge of a difference's kind; a kind this page does not know shows as the program wrote it.
export function kindText(kind: string): string {
  return kindTexts[kind] ?? kind;
}

export function isAcknowledged(d: Discrepancy): boolean {
  return Boolean(d.acknowledgedAt || d.acknowledgedBy);
}

// Who acknowledged a difference, when, and what they noted.
export function acknowledgedText(d: Discrepancy, time: (ts: string) => string = formatTime): string {
  const note = d.note ? `: “${d.note}”` : '';
  return `Acknowledged by ${d.acknowledgedBy ?? ''} ${time(d.acknowledgedAt ?? '')}${note}`;
}

// What a check started from its panel tells: the differences waiting on the location after it,
// else how many backed-up files it found in place.
export function checkToast(
  label: string,
  differences: number,
  verifiedFiles: number,
): { text: string; kind: ToastKind } {
  if (differences > 0) return { text: `${count(differences, 'difference')} to review on ${label}`, kind: 'error' };
  if (verifiedFiles === 1) return { text: `The backed-up file is on ${label}`, kind: 'ok' };
  if (verifiedFiles > 0) return { text: `All ${verifiedFiles} backed-up files are on ${label}`, kind: 'ok' };
  return { text: `No differences on ${label}`, kind: 'ok' };
}

// What a deep check started from its panel tells: the differences waiting after it, else that every
// backed-up file read back as it was written.
export function deepCheckToast(
  label: string,
  differences: number,
  verifiedFiles: number,
): { text: string; kind: ToastKind } {
  if (differences === 0 && verifiedFiles === 1) {
    return { text: `The backed-up file on ${label} read back unchanged`, kind: 'ok' };
  }
  if (differences === 0 && verifiedFiles > 0) {
    return { text: `All ${verifiedFiles} backed-up files on ${label} read back unchanged`, kind: 'ok' };
  }
  return checkToast(label, differences, verifiedFiles);
}

// The line under a running deep check's bar: files and bytes read back of those to read.
export function deepCheckText(p: {
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
}): string {
  return `${p.filesDone} of ${count(p.filesTotal, 'file')} · ${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`;
}

export function acknowledgedToast(count: number): string {
  return `${plural(count, 'difference')} acknowledged`;
}

// The empty list: a chosen location or event narrows it, showing acknowledged ones does not.
export function nothingText(locationId: number, eventId: number): string {
  return `Nothing to review${locationId !== 0 || eventId !== 0 ? ' for this filter' : ''}.`;
}

// Only unacknowledged rows on screen can be selected.
export function selectableIds(rows: Discrepancy[]): number[] {
  return rows.filter((d) => !isAcknowledged(d)).map((d) => d.id);
}

export function missingIds(rows: Discrepancy[]): number[] {
  return rows.filter((d) => !isAcknowledged(d) && d.kind === 'missing').map((d) => d.id);
}

// "Select all missing files" adds them to what is selected already.
export function withMissing(selected: number[], rows: Discrepancy[]): number[] {
  const out = [...selected];
  for (const id of missingIds(rows)) if (!out.includes(id)) out.push(id);
  return out;
}

// The select-all box is ticked when every selectable row is selected (and there is one).
export function allSelected(selected: number[], rows: Discrepancy[]): boolean {
  const ids = selectableIds(rows);
  return ids.length > 0 && ids.every((id) => selected.includes(id));
}

export function toggled(selected: number[], id: number, on: boolean): number[] {
  if (on) return selected.includes(id) ? selected : [...selected, id];
  return selected.filter((x) => x !== id);
}

// After a reload: a selected row that is gone, or acknowledged meanwhile, leaves the selection, so
// "Acknowledge selected" never acts on rows the person no longer sees. The same array comes back
// when nothing left, so keeping it does not wake anything that reads it.
export function keptSelection(selected: number[], rows: Discrepancy[]): number[] {
  const ids = new Set(selectableIds(rows));
  const kept = selected.filter((id) => ids.has(id));
  return kept.length === selected.length ? selected : kept;
}

// "1 copy", "3 copies".
function copies(n: number): string {
  return `${n} ${n === 1 ? 'copy' : 'copies'}`;
}

// A copy the library knows can be written again from a good copy; a file nobody asked for cannot.
export function canRepair(d: Discrepancy): boolean {
  return !isAcknowledged(d) && Boolean(d.fileId) && d.kind !== 'unexpected';
}

export function repairableIds(rows: Discrepancy[]): number[] {
  return rows.filter(canRepair).map((d) => d.id);
}

// What the row says of its last repair: where it was repaired from, or why it was not.
export function outcomeText(o: RepairOutcome): string {
  if (o.status === 'repaired') return `Repaired from ${o.source ?? ''}`;
  if (o.status === 'cancelled') return 'Repair stopped before this copy';
  return `Not repaired: ${o.error ?? o.status}`;
}

// The toast after a repair: how many were repaired, and the reason of the first that was not.
export function repairToast(outcomes: RepairOutcome[]): { text: string; kind: ToastKind } {
  const repaired = outcomes.filter((o) => o.status === 'repaired');
  const rest = outcomes.filter((o) => o.status !== 'repaired');
  if (outcomes.length === 0) return { text: 'Nothing to repair', kind: 'warn' };
  if (rest.length === 0) {
    if (repaired.length === 1) return { text: `Copy repaired from ${repaired[0].source ?? ''}`, kind: 'ok' };
    return { text: `${copies(repaired.length)} repaired`, kind: 'ok' };
  }
  const first = rest[0];
  const why = first.status === 'cancelled' ? 'the repair was stopped' : (first.error ?? first.status);
  const head =
    repaired.length > 0
      ? `${copies(repaired.length)} repaired, ${rest.length} not`
      : `${copies(rest.length)} not repaired`;
  return { text: `${head}: ${why}`, kind: repaired.length > 0 ? 'warn' : 'error' };
}

// The line beside a running repair: copies done of those to mend, and the bytes written.
export function repairProgressText(p: RepairProgress | null): string {
  if (!p) return 'Repairing…';
  return `Repairing ${p.filesDone} of ${copies(p.filesTotal)} · ${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`;
}
