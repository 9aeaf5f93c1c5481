// The texts of backups that run now: the short line a card tile or a backup row shows, and the
// backing-up panel's summary, limiting badge and per-card rows. Kept apart from the markup so the
// rules can be tried without a page.
import type { Progress } from '../../api/types';
import { aggregate, count, formatBytes, formatEta, formatRate, plural, progressFraction } from '../../utils/format';

// A share from 0 to 1 as a whole percentage, rounded down so that 100 % means finished. The small
// nudge keeps products such as 0.29 × 100 = 28.999… from showing one less than they are.
export function percentDown(share: number): number {
  if (!(share > 0)) return 0;
  return Math.min(100, Math.floor(share * 100 + 1e-9));
}

// The time left of one backup, or "estimating…" while the program cannot tell yet.
function etaText(seconds: number): string {
  return (seconds >= 0 && formatEta(seconds)) || 'estimating…';
}

// One backup in a few words: "Starting…", "Waiting · #2 in line", "42% · about 3 min left".
export function liveText(p: Progress): string {
  if (p.phase === 'starting') return 'Starting…';
  if (p.phase === 'waiting') return p.queue > 0 ? `Waiting · #${p.queue} in line` : 'Waiting';
  if (p.phase === 'cascading')
    return `Copies from ${p.cascade?.primary ?? 'the first drive'} · ${etaText(p.etaSeconds)}`;
  return `${percentDown(progressFraction(p))}% · ${etaText(p.etaSeconds)}`;
}

export interface Limit {
  text: string;
  tooltip: string;
}

// What sets the pace of a backup: the card itself, or a drive named by its label.
export function limitBadge(limitedBy: string): Limit | null {
  if (!limitedBy) return null;
  if (limitedBy === 'card') {
    return {
      text: 'Limited by the card',
      tooltip: 'The card is read nearly all the time: the card, its reader or the hub port sets the pace.',
    };
  }
  return { text: `Limited by ${limitedBy}`, tooltip: `The card waits for ${limitedBy} to write and verify.` };
}

export interface PanelSummary {
  // "EOS_DIGITAL · 1.2 GB of 4.0 GB · 85.0 MB/s" or "3 cards copying · 1 waiting in line · …"
  summary: string;
  // On the right: the time left of all of them.
  eta: string;
  // The overall bar, from 0 to 1, and its rounded-down percentage.
  share: number;
  percent: number;
  // The first copying backup that knows what limits it speaks for the panel.
  limit: Limit | null;
}

// The backing-up panel's head, for the running backups of one event, in the order the program
// lists them (the order they were started in).
export function panelSummary(list: Progress[]): PanelSummary {
  const a = aggregate(list);
  const waiting = list.filter((p) => p.phase === 'waiting').length;
  // A backup that is starting is about to copy: it is not in line.
  let summary = list.length === 1 ? list[0].cardLabel : `${plural(list.length - waiting, 'card')} copying`;
  if (waiting > 0) summary += ` · ${waiting} waiting in line`;
  summary += ` · ${formatBytes(a.done)} of ${formatBytes(a.total)}`;
  if (a.rate > 0) summary += ` · ${formatRate(a.rate)}`;
  const share = a.total > 0 ? a.done / a.total : 0;
  const limiting = list.find((p) => p.phase === 'copying' && p.limitedBy);
  return {
    summary,
    eta: (!a.estimating && formatEta(a.remaining)) || 'Estimating time left…',
    share,
    percent: percentDown(share),
    limit: limiting ? limitBadge(limiting.limitedBy) : null,
  };
}

export function toggleText(shown: boolean, count: number): string {
  return shown ? 'Hide cards ▴' : `Show cards (${count}) ▾`;
}

// The panel's rows: the backups that copy (or are about to) first, those waiting for a slot last in
// the order they will get one, and by card label among equals.
export function orderRows(list: Progress[]): Progress[] {
  const waits = (p: Progress) => (p.phase === 'waiting' ? 1 : 0);
  return [...list].sort(
    (a, b) =>
      waits(a) - waits(b) ||
      a.queue - b.queue ||
      a.cardLabel.localeCompare(b.cardLabel, undefined, { numeric: true }) ||
      a.ingestId - b.ingestId,
  );
}

export interface DriveShare {
  label: string;
  text: string; // "Main SSD 83% busy"
  high: boolean; // busy 80 % or more: this drive is the one to watch
}

export interface RowView {
  // The line after the card label.
  status: string;
  limit: Limit | null;
  failed: string; // "2 failed", or empty
  // The two layers of the bar, each from 0 to 1: read from the card, and written and verified.
  read: number;
  finished: number;
  // The second line, shown while copying.
  copying: boolean;
  card: string; // "card 85.0 MB/s", or empty
  drives: DriveShare[];
  file: string; // the name of the file being read
  path: string; // and where it is on the card
}

const cap = (part: number, whole: number) => (whole > 0 ? Math.max(0, Math.min(1, part / whole)) : 0);

// What a cascade's card can do now, in the program's words: "The card can be removed — 12 more
// copies are being made from Main SSD"; empty until every copy on the primary is verified.
export function cardFreeText(primary: string, left: number): string {
  return `The card can be removed — ${left} more ${left === 1 ? 'copy is' : 'copies are'} being made from ${primary}`;
}

export interface SecondaryView {
  label: string;
  text: string; // "Archive HDD 12/20 copies · 48%"
  share: number;
}

export interface CascadeView {
  free: string;
  secondaries: SecondaryView[];
}

// A cascade's side of a backup: whether the card may go, and each secondary's copies so far.
export function cascadeView(p: Progress): CascadeView | null {
  const c = p.cascade;
  if (!c) return null;
  return {
    free: c.cardFree ? cardFreeText(c.primary, c.copiesLeft) : '',
    secondaries: c.secondaries.map((t) => {
      const share = cap(t.bytesDone, t.bytesTotal);
      return {
        label: t.label,
        text: `${t.label} ${t.filesDone}/${count(t.filesTotal, 'copy', 'copies')} from ${c.primary} · ${percentDown(share)}%`,
        share,
      };
    }),
  };
}

export function rowView(p: Progress): RowView {
  const copying = p.phase !== 'starting' && p.phase !== 'waiting';
  let status: string;
  if (p.phase === 'starting') status = 'Starting…';
  else if (p.phase === 'waiting') {
    status = 'Waiting for a free slot';
    if (p.queue > 0) status += ` · #${p.queue} in line`;
    if (p.bytesTotal > 0) status += ` · ${count(p.filesTotal, 'file')}, ${formatBytes(p.bytesTotal)}`;
  } else if (p.phase === 'cascading') {
    // The card is read; the speeds and the time left are the copies made from the primary's.
    status = `Card read · copies from ${p.cascade?.primary ?? 'the first drive'}`;
    if (p.rateMBps > 0) status += ` · ${formatRate(p.rateMBps)}`;
    status += ` · ${etaText(p.etaSeconds)}`;
  } else {
    status = `${percentDown(progressFraction(p))}% · ${p.filesDone}/${count(p.filesTotal, 'file')}`;
    if (p.rateMBps > 0) status += ` · ${formatRate(p.rateMBps)}`;
    status += ` · ${etaText(p.etaSeconds)}`;
  }
  const drives = (p.locations ?? []).map((l) => {
    const busy = Math.round(Math.max(0, l.busy) * 100);
    return { label: l.label, text: `${l.label} ${busy}% busy`, high: busy >= 80 };
  });
  const path = p.currentFile ?? '';
  return {
    status,
    limit: copying ? limitBadge(p.limitedBy) : null,
    failed: copying && p.failed > 0 ? `${p.failed} failed` : '',
    read: cap(p.bytesDone, p.bytesTotal),
    finished: cap(p.bytesFinished, p.bytesTotal),
    copying,
    card: p.cardMBps > 0 ? `card ${formatRate(p.cardMBps)}` : '',
    drives,
    file: path.split('/').filter(Boolean).pop() ?? '',
    path,
  };
}
