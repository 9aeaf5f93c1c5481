// What a card tile of the event page says about one card: its state, how much of it is safe, and
// where its copies are.
import type { CardSummary, LocationView } from '../../api/types';
import type { BadgeKind } from '../ui/kinds';
import { count, formatBytes, percent } from '../../utils/format';

export function cardBadge(state: string): { kind: BadgeKind; text: string } {
  switch (state) {
    case 'full':
      return { kind: 'ok', text: 'Backed up' };
    case 'freed':
      return { kind: 'ok', text: 'Space freed' };
    case 'partial':
      return { kind: 'warn', text: 'Incomplete' };
    case 'copying':
      return { kind: 'busy', text: 'Copying…' };
    case 'failed':
      return { kind: 'bad', text: 'Failed copies' };
    default:
      return { kind: 'neutral', text: state };
  }
}

// Files whose copies were removed to free space were backed up all the same: they count as safe.
export function filesLine(c: CardSummary): string {
  let line = `${c.backedUpFiles + c.freedFiles}/${count(c.files, 'file')} backed up · ${formatBytes(c.bytes)}`;
  if (c.freedFiles > 0) line += ` · ${c.freedFiles} with copies removed to free space`;
  return line;
}

export interface CardBar {
  percent: number;
  kind: 'ok' | 'bad' | 'busy';
}

export function cardBar(c: CardSummary): CardBar {
  const kind = c.state === 'full' || c.state === 'freed' ? 'ok' : c.failedCopies > 0 ? 'bad' : 'busy';
  return { percent: percent(c.backedUpFiles + c.freedFiles, c.files), kind };
}

// One line per location of the event, in the event's order: "Main SSD 120 verified · 20 removed".
export function locationLines(
  c: CardSummary,
  locations: LocationView[],
): { id: number; label: string; text: string }[] {
  return locations.map((l) => {
    const verified = c.verifiedAt?.[String(l.id)] ?? 0;
    const removed = c.removedAt?.[String(l.id)] ?? 0;
    return { id: l.id, label: l.label, text: `${verified} verified${removed > 0 ? ` · ${removed} removed` : ''}` };
  });
}

// What still needs the person: copies that failed, and copies a backup left unfinished, which only
// inserting the card again can complete (not while it copies: those are under way).
export function troubleLines(c: CardSummary): { failed: string; unfinished: string } {
  const failed = c.failedCopies > 0 ? `${c.failedCopies} failed${c.lastError ? `: ${c.lastError}` : ''}` : '';
  const unfinished =
    c.pendingCopies > 0 && c.state !== 'copying'
      ? `${count(c.pendingCopies, 'copy', 'copies')} unfinished — insert the card again`
      : '';
  return { failed, unfinished };
}
