// What the event list shows: which events pass the search and the status filter, how many of each
// status there are, and the texts of a tile's health area. Kept apart from the screen so the rules
// can be tried without a page.
import type { EventListItem, EventStatus, Progress } from '../../api/types';
import type { BadgeKind } from '../ui/kinds';
import { aggregate, formatBytes, formatEta, plural } from '../../utils/format';
import { matches } from '../../utils/search';

export type StatusFilter = 'all' | EventStatus;

export const statusFilters: { value: StatusFilter; text: string }[] = [
  { value: 'all', text: 'All' },
  { value: 'open', text: 'Open' },
  { value: 'closing', text: 'Closing' },
  { value: 'closed', text: 'Closed' },
];

export type StatusCounts = Record<StatusFilter, number>;

// How many events of each status match the search; "all" counts every match. The counts ignore
// the chosen status so that each choice says what picking it would show.
export function statusCounts(events: EventListItem[], query: string): StatusCounts {
  const counts: StatusCounts = { all: 0, open: 0, closing: 0, closed: 0 };
  for (const e of events) {
    if (!matches(e.name, query)) continue;
    counts.all++;
    const s = e.status;
    if (s === 'open' || s === 'closing' || s === 'closed') counts[s]++;
  }
  return counts;
}

export function visibleEvents(events: EventListItem[], query: string, filter: StatusFilter): EventListItem[] {
  return events.filter((e) => (filter === 'all' || e.status === filter) && matches(e.name, query));
}

// What the list says when the search and the filter leave nothing: "No closed events matching “x”."
export function noMatchText(filter: StatusFilter, query: string): string {
  const status = filter === 'all' ? '' : `${filter} `;
  const searching = query === '' ? '' : ` matching “${query}”`;
  return `No ${status}events${searching}.`;
}

// The view mode is kept in the web view's storage; a value it does not know, or storage that
// refuses to answer, means tiles.
export type ViewMode = 'tiles' | 'list';
export const viewKey = 'brimstow.eventsView';

type Store = Pick<Storage, 'getItem' | 'setItem'>;

export function browserStorage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readViewMode(store: Store | null): ViewMode {
  try {
    return store?.getItem(viewKey) === 'list' ? 'list' : 'tiles';
  } catch {
    return 'tiles';
  }
}

export function saveViewMode(store: Store | null, mode: ViewMode): void {
  try {
    store?.setItem(viewKey, mode);
  } catch {
    // The choice lasts until the page reloads.
  }
}

// An event's status as its badge says it, in sentence case like the text around it.
export function statusText(status: string): string {
  return status === '' ? '' : status[0].toUpperCase() + status.slice(1);
}

export function statusKind(status: string): BadgeKind {
  return status === 'closed' ? 'neutral' : status === 'closing' ? 'warn' : 'ok';
}

// "3 cards · 120 files · 1.2 GB"
export function contentsText(e: EventListItem): string {
  return `${plural(e.cards, 'card')} · ${plural(e.files, 'file')} · ${formatBytes(e.bytes)}`;
}

// A problem tile stands out only while nothing is being done about it: a running backup may be
// what clears the problem.
export function isProblemTile(e: EventListItem, running: Progress[]): boolean {
  return e.health === 'problem' && running.length === 0;
}

export interface HealthView {
  kind: BadgeKind;
  badge: string;
  // The line under a running backup's badge, or the problem count beside a health badge.
  detail: string;
}

// The library's word for an event's health as a badge; a word this screen does not know is shown
// as it is.
function healthBadge(health: string): { kind: BadgeKind; text: string } {
  switch (health) {
    case 'ok':
      return { kind: 'ok', text: 'All verified' };
    case 'busy':
      return { kind: 'busy', text: 'In progress' };
    case 'problem':
      return { kind: 'bad', text: 'Needs attention' };
    default:
      return { kind: 'neutral', text: health };
  }
}

// The health area of an event: live progress while its backups run, else what the library says.
export function healthView(e: EventListItem, running: Progress[]): HealthView {
  if (running.length > 0) {
    const a = aggregate(running);
    const pct = a.total > 0 ? Math.min(100, Math.floor((a.done / a.total) * 100)) : 0;
    // Without a rate the time left cannot be given even when no backup says it is estimating.
    const eta = a.estimating ? '' : formatEta(a.remaining);
    return {
      kind: 'busy',
      badge: `Backing up · ${pct}%`,
      detail: `${plural(running.length, 'card')} · ${eta || 'estimating…'}`,
    };
  }
  if (e.cards === 0 && e.status === 'open' && e.problems === 0) {
    return { kind: 'neutral', badge: 'No cards yet', detail: '' };
  }
  const h = healthBadge(e.health);
  return { kind: h.kind, badge: h.text, detail: e.problems > 0 ? plural(e.problems, 'problem') : '' };
}
