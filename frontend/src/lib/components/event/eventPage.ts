// What the event page decides apart from its markup: the one banner that speaks for the event, which
// inserted cards still need the person, the inserted-card tiles' badges and lines, the question
// before closing, the final check's verdict and the location tiles' lines.
import type { CardReport, CardSummary, CloseSummary, Event, LocationView, Volume } from '../../api/types';
import type { BadgeKind } from '../ui/kinds';
import { count, durationText, formatBytes, formatTime, plural } from '../../utils/format';
import { cardName } from '../../utils/seen';

// What the page knows of one inserted card's inspection: nothing yet, a report, or why it failed.
export type Inspection =
  { state: 'reading' } | { state: 'done'; report: CardReport } | { state: 'failed'; error: string };

// An inserted card as the page shows it.
export interface InsertedCard {
  path: string;
  name: string;
  volume: Volume;
  inspection: Inspection;
}

export function insertedCards(volumes: Volume[], byPath: Map<string, Inspection>): InsertedCard[] {
  return volumes.map((v) => ({
    path: v.path,
    name: cardName(v),
    volume: v,
    inspection: byPath.get(v.path) ?? { state: 'reading' },
  }));
}

// Cards that hold files this event has not got: read, not being copied, and either partly backed
// up here or new and of no other event (a card that belongs elsewhere is no reason to wait).
export function notBackedUp(cards: InsertedCard[]): InsertedCard[] {
  return cards.filter((c) => {
    if (c.inspection.state !== 'done') return false;
    const r = c.inspection.report;
    if (r.running || r.files <= 0) return false;
    return r.state === 'partial' || (r.state === 'new' && (r.otherEvents ?? []).length === 0);
  });
}

export function unreadable(cards: InsertedCard[]): InsertedCard[] {
  return cards.filter((c) => c.inspection.state === 'failed');
}

// The card ids of the inserted cards that were read, to the path each is inserted at: a backup of
// such a card can be retried from it.
export function insertedByCardId(cards: InsertedCard[]): Map<number, string> {
  const out = new Map<number, string>();
  for (const c of cards) {
    if (c.inspection.state === 'done' && c.inspection.report.cardId > 0 && !out.has(c.inspection.report.cardId)) {
      out.set(c.inspection.report.cardId, c.path);
    }
  }
  return out;
}

// Copying goes on when the library says a card copies or an inserted card is being backed up.
export function isCopying(cards: CardSummary[], inserted: InsertedCard[]): boolean {
  return (
    cards.some((c) => c.state === 'copying') ||
    inserted.some((c) => c.inspection.state === 'done' && c.inspection.report.running)
  );
}

export type BannerKind = 'ok' | 'warn' | 'error';

export interface PageBanner {
  kind: BannerKind;
  // The first line, and what follows it: further sentences, or the list of problems.
  text: string;
  more: string;
  list: string[];
}

export interface BannerInput {
  event: Pick<Event, 'status' | 'closedAt' | 'overrideReason'>;
  problems: string[];
  cards: CardSummary[];
  health: string;
  inserted: InsertedCard[];
}

// The one banner of the page, the first that applies: the event is closed, the library lists
// problems, inserted cards wait to be backed up, inserted cards cannot be read, all is safe.
export function pageBanner(i: BannerInput): PageBanner | null {
  const open = i.event.status === 'open';
  if (i.event.status === 'closed') {
    const reason = i.event.overrideReason ?? '';
    return {
      kind: reason ? 'warn' : 'ok',
      text: `Closed ${formatTime(i.event.closedAt)}. This event no longer accepts backups.`,
      more: reason ? `Closed with problems — reason: “${reason}”.` : '',
      list: [],
    };
  }
  if (i.problems.length > 0) return { kind: 'error', text: 'Needs attention', more: '', list: i.problems };
  const waiting = notBackedUp(i.inserted);
  if (open && waiting.length > 0) {
    const text =
      waiting.length === 1
        ? `${waiting[0].name} is inserted but not backed up yet.`
        : `${waiting.length} inserted cards are not backed up yet.`;
    return { kind: 'warn', text, more: '', list: [] };
  }
  const broken = unreadable(i.inserted);
  if (open && broken.length > 0) {
    const one = broken.length === 1;
    const text =
      `Can't read ${broken.map((c) => c.name).join(', ')} — eject ${one ? 'it' : 'them'} ` +
      `and insert again to check ${one ? 'its' : 'their'} backup.`;
    return { kind: 'warn', text, more: '', list: [] };
  }
  const allRead = i.inserted.every((c) => c.inspection.state !== 'reading');
  if (i.cards.length > 0 && i.health === 'ok' && !isCopying(i.cards, i.inserted) && allRead) {
    return { kind: 'ok', text: 'All cards backed up and verified.', more: '', list: [] };
  }
  return null;
}

// The question asked before closing while inserted cards still hold files the event has not got.
export function closeQuestion(names: string[]): string {
  return `${names.join(', ')} ${names.length === 1 ? 'is' : 'are'} inserted but not backed up. Close the event anyway?`;
}

export function headLine(e: Pick<Event, 'date' | 'minCopies'>): string {
  return `Event date: ${e.date} · ${count(e.minCopies, 'copy', 'copies')} required per file`;
}

// The badge of an inserted card, from what its inspection found.
export function insertedBadge(i: Inspection): { kind: BadgeKind; text: string } {
  if (i.state === 'reading') return { kind: 'neutral', text: 'Reading…' };
  if (i.state === 'failed') return { kind: 'bad', text: "Can't read" };
  const r = i.report;
  if (r.running) return { kind: 'busy', text: 'Backing up…' };
  if (r.state === 'full') return { kind: 'ok', text: 'Already backed up' };
  if (r.state === 'partial') return { kind: 'warn', text: 'Partly backed up' };
  if ((r.otherEvents ?? []).length > 0) return { kind: 'neutral', text: 'From another event' };
  return { kind: 'bad', text: 'Not backed up yet' };
}

// The toast of "Check": what the fresh inspection found, good news only when nothing is left to do.
export function checkToast(name: string, i: Inspection): { text: string; kind: 'ok' | 'warn' | 'error' } {
  if (i.state === 'failed') return { text: `${name}: ${i.error}`, kind: 'error' };
  const badge = insertedBadge(i).text;
  return { text: `${name}: ${badge}`, kind: badge === 'Already backed up' ? 'ok' : 'warn' };
}

export interface InsertedLines {
  size: string;
  // What is left to back up; empty while the card is being backed up or has nothing left.
  remaining: string;
  identity: string;
}

export function insertedLines(v: Volume, r: CardReport): InsertedLines {
  let size = `${plural(r.files, 'file')} · ${formatBytes(r.bytes)}`;
  if (v.capacity > 0) size += ` on a ${formatBytes(v.capacity)} card`;
  let remaining = '';
  if (!r.running && r.state !== 'full' && r.files > 0) {
    remaining = `${plural(r.remainingFiles, 'file')} (${formatBytes(r.remainingBytes)}) to back up`;
    if (r.state === 'partial' && r.newFiles > 0) remaining += ` · ${r.newFiles} new`;
  }
  let identity = r.ownerLocked ? `Owner: ${r.owner} · ` : '';
  identity += r.state === 'new' ? 'New card' : `Label in this event: ${r.label}`;
  const others = r.otherEvents ?? [];
  if (others.length > 0) identity += ` · also in ${others.map((e) => e.name).join(', ')}`;
  return { size, remaining, identity };
}

// The primary button of an inserted card: the size to back up, or why nothing can start, said
// beside it. A card backed up whole, or being backed up now, has nothing to start: it shows no
// button at all (its progress line says what it does).
export function backUpButton(i: Inspection): { text: string; enabled: boolean; shown: boolean; reason: string } {
  if (i.state === 'done' && i.report.canBackup) {
    return { text: `Back up ${formatBytes(i.report.remainingBytes)}`, enabled: true, shown: true, reason: '' };
  }
  if (i.state === 'done' && (i.report.running || i.report.state === 'full')) {
    return { text: 'Back up', enabled: false, shown: false, reason: '' };
  }
  const reason = i.state === 'done' ? (i.report.reason ?? '') : i.state === 'failed' ? i.error : '';
  return { text: 'Back up', enabled: false, shown: true, reason };
}

export interface CheckResult {
  kind: 'ok' | 'error';
  text: string;
  problems: string[];
}

// The verdict of the last final check.
export function checkResult(s: CloseSummary, minCopies: number): CheckResult {
  if (s.allGood) {
    return {
      kind: 'ok',
      text:
        `All good: ${count(s.reverified, 'copy', 'copies')} re-verified in ${durationText(s.duration)}. ` +
        `Every file has ${minCopies}+ verified copies.`,
      problems: [],
    };
  }
  return {
    kind: 'error',
    text: `Problems found (${count(s.reverified, 'copy', 'copies')} re-verified):`,
    problems: s.problems ?? [],
  };
}

// Closing despite problems needs the box ticked and a reason that is more than blanks.
export function mayCloseAnyway(ticked: boolean, reason: string, busy: boolean): boolean {
  return ticked && reason.trim() !== '' && !busy;
}

export interface LocationTileView {
  badge: { kind: BadgeKind; text: string };
  space: string;
  copies: string;
  review: string;
  // Something on it needs the person: no room for what waits, failed copies, differences.
  bad: boolean;
}

export function locationTile(l: LocationView): LocationTileView {
  const online = l.status.online;
  const badge: LocationTileView['badge'] = !online
    ? { kind: 'neutral', text: 'Offline' }
    : l.lowSpace
      ? { kind: 'bad', text: 'Low space' }
      : { kind: 'ok', text: 'Online' };
  let space = online ? `${formatBytes(l.status.free)} free of ${formatBytes(l.status.total)}` : (l.status.reason ?? '');
  if (l.pendingBytes > 0) space += ` · ${formatBytes(l.pendingBytes)} queued`;
  let copies = `${count(l.verifiedFiles, 'file')} verified here`;
  if (l.failedCopies > 0) copies += ` · ${l.failedCopies} failed`;
  const review =
    l.unackedDiscrepancies > 0 ? `${count(l.unackedDiscrepancies, 'difference')} to review in Locations` : '';
  return { badge, space, copies, review, bad: l.lowSpace || l.failedCopies > 0 || l.unackedDiscrepancies > 0 };
}

// The locations that could still be added to the event, in the program's order.
export function addableLocations(all: LocationView[], event: Pick<Event, 'locationIds'>): LocationView[] {
  const have = new Set(event.locationIds ?? []);
  return all.filter((l) => !have.has(l.id));
}
