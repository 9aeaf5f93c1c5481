import { describe, expect, it } from 'vitest';
import type { EventListItem, Progress } from '../../api/types';
import {
  healthView,
  isProblemTile,
  noMatchText,
  readViewMode,
  saveViewMode,
  statusCounts,
  viewKey,
  visibleEvents,
  type StatusFilter,
} from './eventList';

function ev(
  id: number,
  name: string,
  status: EventListItem['status'],
  more: Partial<EventListItem> = {},
): EventListItem {
  return {
    id,
    name,
    date: '2026-06-01',
    status,
    minCopies: 2,
    createdAt: '',
    locationIds: [1],
    layout: 1,
    cards: 1,
    files: 10,
    bytes: 1000,
    health: 'ok',
    problems: 0,
    ...more,
  };
}

const events = [
  ev(1, 'Café Noir launch', 'open'),
  ev(2, 'Smith wedding', 'closing'),
  ev(3, 'Smith party', 'closed'),
  ev(4, 'Jones portraits', 'open'),
];

describe('search and status filter', () => {
  it.each([
    ['', { all: 4, open: 2, closing: 1, closed: 1 }],
    ['cafe', { all: 1, open: 1, closing: 0, closed: 0 }],
    ['SMITH', { all: 2, open: 0, closing: 1, closed: 1 }],
    ['nobody', { all: 0, open: 0, closing: 0, closed: 0 }],
  ])('counts each status among the events matching %j', (q, want) => {
    expect(statusCounts(events, q)).toEqual(want);
  });

  it.each<[string, StatusFilter, number[]]>([
    ['', 'all', [1, 2, 3, 4]],
    ['', 'open', [1, 4]],
    ['smith', 'closed', [3]],
    ['smith', 'open', []],
    ['café', 'all', [1]],
  ])('search %j with filter %s shows %j', (q, f, ids) => {
    expect(visibleEvents(events, q, f).map((e) => e.id)).toEqual(ids);
  });

  it.each<[StatusFilter, string, string]>([
    ['all', '', 'No events.'],
    ['closed', '', 'No closed events.'],
    ['all', 'smth', 'No events matching “smth”.'],
    ['open', 'Smith', 'No open events matching “Smith”.'],
  ])('says what is missing for %s and %j', (f, q, want) => expect(noMatchText(f, q)).toBe(want));
});

describe('stored view mode', () => {
  function store(initial: Record<string, string> = {}) {
    const m = new Map(Object.entries(initial));
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  }
  const broken = {
    getItem: (): string | null => {
      throw new Error('denied');
    },
    setItem: () => {
      throw new Error('quota');
    },
  };

  it.each([
    ['list', 'list'],
    ['tiles', 'tiles'],
    ['List', 'tiles'],
    ['grid', 'tiles'],
  ])('reads %j as %s', (stored, want) => expect(readViewMode(store({ [viewKey]: stored }))).toBe(want));

  it('means tiles without a value or storage, and ignores storage that fails', () => {
    expect(readViewMode(store())).toBe('tiles');
    expect(readViewMode(null)).toBe('tiles');
    expect(readViewMode(broken)).toBe('tiles');
    expect(() => saveViewMode(broken, 'list')).not.toThrow();
  });

  it('keeps the choice under its key', () => {
    const s = store();
    saveViewMode(s, 'list');
    expect(s.m.get('brimstow.eventsView')).toBe('list');
    expect(readViewMode(s)).toBe('list');
  });
});

function progress(p: Partial<Progress>): Progress {
  return {
    ingestId: 1,
    eventId: 1,
    cardId: 1,
    cardLabel: 'A',
    phase: 'copying',
    queue: 0,
    filesDone: 0,
    filesTotal: 10,
    bytesDone: 0,
    bytesFinished: 0,
    bytesTotal: 1e9,
    currentFile: '',
    failed: 0,
    rateMBps: 5,
    cardMBps: 5,
    etaSeconds: 60,
    limitedBy: '',
    locations: null,
    ...p,
  };
}

describe('health area', () => {
  it.each<[string, Progress[], string, string]>([
    [
      'two backups as one, with the time left',
      [progress({ bytesDone: 0.75e9, bytesFinished: 0.75e9 }), progress({ ingestId: 2, bytesDone: 0.2e9 })],
      'Backing up · 42%',
      '2 cards · about 2 min left',
    ],
    [
      'rounded down, never up to 100 early',
      [progress({ bytesDone: 1e9, bytesFinished: 0.9998e9 })],
      'Backing up · 99%',
      '1 card · a few seconds left',
    ],
    ['a backup waiting for a slot', [progress({ phase: 'waiting' })], 'Backing up · 0%', '1 card · estimating…'],
    ['a copying backup without an estimate', [progress({ etaSeconds: -1 })], 'Backing up · 0%', '1 card · estimating…'],
    ['a copying backup that does not move', [progress({ rateMBps: 0 })], 'Backing up · 0%', '1 card · estimating…'],
  ])('while backups run: %s', (_, running, badge, detail) => {
    expect(healthView(ev(1, 'E', 'open', { health: 'problem', problems: 3 }), running)).toEqual({
      kind: 'busy',
      badge,
      detail,
    });
  });

  it.each<[string, Partial<EventListItem>, string, string, string]>([
    ['an open event without cards', { cards: 0 }, 'neutral', 'No cards yet', ''],
    ['a closed event without cards', { cards: 0, status: 'closed' }, 'ok', 'All verified', ''],
    [
      'an empty event with a problem',
      { cards: 0, health: 'problem', problems: 1 },
      'bad',
      'Needs attention',
      '1 problem',
    ],
    ['copies still pending', { health: 'busy' }, 'busy', 'In progress', ''],
    ['problems', { health: 'problem', problems: 2 }, 'bad', 'Needs attention', '2 problems'],
    ['a health word the screen does not know', { health: 'unknown' }, 'neutral', 'unknown', ''],
  ])('otherwise: %s', (_, more, kind, badge, detail) => {
    expect(healthView(ev(1, 'E', (more.status ?? 'open') as EventListItem['status'], more), [])).toEqual({
      kind,
      badge,
      detail,
    });
  });

  it('marks a problem tile only while no backup of it runs', () => {
    const e = ev(1, 'E', 'open', { health: 'problem', problems: 1 });
    expect(isProblemTile(e, [])).toBe(true);
    expect(isProblemTile(e, [progress({})])).toBe(false);
    expect(isProblemTile(ev(2, 'F', 'open'), [])).toBe(false);
  });
});
