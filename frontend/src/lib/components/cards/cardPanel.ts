// What the card panel shows and decides, apart from the markup: which event a card goes to, the
// report's lines, the owner texts and each backup location's row.
import type { CardReport, EventListItem, LocationOption, Progress } from '../../api/types';
import { errorText } from '../../api/runtime';
import { count, formatBytes } from '../../utils/format';
import { cardFreeText } from '../event/progress';

// Events a card may still be added to, or at least shown against: closed ones take nothing.
export function eventsForCards(events: EventListItem[] | null | undefined): EventListItem[] {
  return (events ?? []).filter((e) => e.status !== 'closed');
}

// The event to inspect the card for. The person's own pick stays while it is listed; before that
// (or when it went away) the event whose page is showing wins, else the first event still open
// (one that is closing cannot take the card), else whatever is listed. 0 when there is none.
export function chooseEvent(events: EventListItem[], picked: number, shown: number): number {
  const listed = (id: number) => id !== 0 && events.some((e) => e.id === id);
  if (listed(picked)) return picked;
  if (listed(shown)) return shown;
  return (events.find((e) => e.status === 'open') ?? events[0])?.id ?? 0;
}

export function eventOptionText(e: Pick<EventListItem, 'name' | 'date' | 'status'>): string {
  return `${e.name} (${e.date})${e.status === 'closing' ? ' — closing' : ''}`;
}

export type ReportKind = 'ok' | 'warn' | 'info';

export interface ReportBanner {
  kind: ReportKind;
  title: string;
  // One text per line, in order; a line given as pieces shows them side by side.
  figures: string[];
  label: string;
  otherEvents: string;
  notCamera: string;
}

export function reportBanner(r: CardReport): ReportBanner {
  const full = r.state === 'full';
  const figures = [`${count(r.files, 'file')} · ${formatBytes(r.bytes)}`];
  if (!full) figures.push(`· ${count(r.remainingFiles, 'file')} (${formatBytes(r.remainingBytes)}) to back up`);
  if (r.state === 'partial' && r.newFiles > 0) figures.push(`· ${r.newFiles} new since last time`);
  const others = r.otherEvents ?? [];
  return {
    kind: full ? 'ok' : r.state === 'partial' ? 'warn' : 'info',
    title: full ? 'Already backed up' : r.state === 'partial' ? 'Partly backed up' : 'Not backed up yet',
    figures,
    // A card the event has not seen gets its label when its first backup starts.
    label:
      r.state === 'new' ? `New card — it will be labelled after ${r.label}` : `Card label in this event: ${r.label}`,
    otherEvents: others.length
      ? `This card was also seen in: ${others.map((e) => `${e.name} (${e.status})`).join(', ')}`
      : '',
    notCamera: r.isCamera ? '' : 'No camera folders (DCIM, PRIVATE…) found on this volume.',
  };
}

// The live progress of the backup the reported card feeds now, null when the report says none
// runs. Card ids are the library's, the same in every event, so a backup this card feeds into
// another event is found too; one into `eventId` comes first.
export function runningBackupOf(
  report: CardReport | null,
  eventId: number,
  running: Iterable<Progress>,
): Progress | null {
  if (!report?.running || report.cardId <= 0) return null;
  const all = [...running].filter((p) => p.cardId === report.cardId);
  return all.find((p) => p.eventId === eventId) ?? all[0] ?? null;
}

// Once a cascade's card is free: "The card can be removed — 4 more copies are being made from
// Main SSD"; empty before, and for a backup that is no cascade.
export function cardFreeLine(p: Progress | null): string {
  return p?.cascade?.cardFree ? cardFreeText(p.cascade.primary, p.cascade.copiesLeft) : '';
}

// How the owner part of the panel shows: not at all, as the fixed owner, or as a field to fill.
export type OwnerView = 'none' | 'locked' | 'field';

export function ownerView(r: CardReport): OwnerView {
  if (!r.needsOwner) return 'none';
  if (r.ownerLocked) return 'locked';
  return r.canBackup ? 'field' : 'none';
}

export function lockedOwnerText(owner: string, label: string): string {
  return `Owner: ${owner} · files go to raw/${owner}/${label}. To change the owner, use the card in the event.`;
}

export function ownerFieldLabel(label: string): string {
  return `Owner of this card — files go to raw/<owner>/${label}`;
}

// The owner a backup is started with: a fixed owner cannot be changed here, so it goes as it is.
export function ownerToSend(r: CardReport, typed: string): string {
  if (!r.needsOwner) return '';
  return r.ownerLocked ? r.owner : typed.trim();
}

// Whether the person said no to stopping a running backup to eject: nothing went wrong then.
export function isEjectCancelled(e: unknown): boolean {
  return errorText(e).startsWith('eject cancelled');
}

// The offer to go on with fewer copies than the event asks for; empty when it has nothing to
// offer (enough copies, or none at all, which no tick can make a backup of).
export function fewerCopiesText(selected: number, minimum: number): string {
  if (selected <= 0 || selected >= minimum) return '';
  return `Only ${selected} of ${minimum} required copies. Back up anyway (you can add copies later).`;
}

export interface LocationRow {
  kind: 'SSD' | 'HDD';
  // Online: what the card needs there and what is free; offline: why it cannot be reached.
  space: string;
  verdict: '' | 'Space OK' | 'Not enough space';
}

export function locationRow(l: LocationOption): LocationRow {
  const kind = l.solidState ? 'SSD' : 'HDD';
  if (!l.status.online) return { kind, space: l.status.reason ?? '', verdict: '' };
  return {
    kind,
    space: `needs ${formatBytes(l.needBytes)} · ${formatBytes(l.status.free)} free`,
    verdict: l.enough ? 'Space OK' : 'Not enough space',
  };
}

// The ticks of "Choose locations" after a new report: Auto's choice for a report of another event
// (or the first), otherwise the person's ticks, less the locations the report no longer lists.
export function ticksFor(r: CardReport, previous: number[] | null): number[] {
  const ids = new Set((r.locations ?? []).map((l) => l.id));
  return (previous ?? r.auto.locationIds ?? []).filter((id) => ids.has(id));
}

// The card's files that differed from its own ASC MHL history when they were read: the card, its
// reader or the cable gave other bytes than the camera wrote.
export function historyProblemsText(r: CardReport): string {
  const n = r.historyProblems?.length ?? 0;
  if (n === 0) return '';
  return n === 1
    ? "1 file differs from the card's own ASC MHL history:"
    : `${n} files differ from the card's own ASC MHL history:`;
}
