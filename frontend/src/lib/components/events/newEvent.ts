// The rules of the new-event dialog: which locations start ticked, what the copies field means,
// when the event may be created and when too few drives are ticked.
import type { LocationView } from '../../api/types';
import { formatBytes, plural } from '../../utils/format';

export const minCopies = 1;
export const maxCopies = 5;
export const initialCopies = 2;

// The copies field as the number the event is created with: a whole number from 1 to 5. An empty or
// unreadable field counts as the initial 2 until the person types a number.
export function copiesOf(raw: unknown): number {
  const n = typeof raw === 'number' ? raw : Number.parseFloat(String(raw ?? ''));
  if (!Number.isFinite(n)) return initialCopies;
  return Math.min(maxCopies, Math.max(minCopies, Math.round(n)));
}

export interface Ticks {
  seen: ReadonlySet<number>; // every location id the dialog has listed so far
  ticked: readonly number[];
}

// Takes in a fresh list of locations: one listed for the first time starts ticked when it is online
// then. Locations seen before keep whatever the person made of them, so a drive that comes online
// later is not ticked behind their back, and one they unticked stays unticked.
export function withDefaultTicks(ticks: Ticks, locations: readonly LocationView[]): Ticks {
  const seen = new Set(ticks.seen);
  const ticked = [...ticks.ticked];
  for (const l of locations) {
    if (seen.has(l.id)) continue;
    seen.add(l.id);
    if (l.status.online && !ticked.includes(l.id)) ticked.push(l.id);
  }
  return { seen, ticked };
}

// The ticked locations that are still listed, in the list's order: what the event is created with.
export function checkedIds(locations: readonly LocationView[], ticked: readonly number[]): number[] {
  return locations.filter((l) => ticked.includes(l.id)).map((l) => l.id);
}

// "1 drive selected for 2 copies: add or select another drive." — only once something is ticked,
// and only while the ticked drives cannot hold the copies asked for.
export function fewDrivesWarning(checked: number, copies: number): string {
  if (checked === 0 || checked >= copies) return '';
  return `${plural(checked, 'drive')} selected for ${copies} copies: add or select another drive.`;
}

export function mayCreate(name: string, date: string, checked: number, creating: boolean): boolean {
  return !creating && createBlocker(name, date, checked) === null;
}

// What "Create event" waits for, said beside it, and the field to fill in: null when nothing.
export function createBlocker(
  name: string,
  date: string,
  checked: number,
): { text: string; field: 'name' | 'date' | 'locations' } | null {
  if (name.trim() === '') return { text: "Enter the event's name", field: 'name' };
  if (date === '') return { text: "Choose the event's date", field: 'date' };
  if (checked === 0) return { text: 'Tick at least one location to back up to', field: 'locations' };
  return null;
}

// What a location row says after its label: the kind of drive, then its room or why it is offline.
export function locationDetail(l: LocationView): string {
  const kind = l.solidState ? 'SSD' : 'HDD';
  const state = l.status.online ? `${formatBytes(l.status.free)} free` : (l.status.reason ?? '');
  return `${kind} · ${state}`;
}

export function createdText(name: string): string {
  return `Event "${name}" created. Insert a card to back it up.`;
}
