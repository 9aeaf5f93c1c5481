import { describe, expect, it } from 'vitest';
import type { Progress } from '../api/types';
import {
  count,
  durationText,
  aggregate,
  cardCountText,
  formatBytes,
  formatEta,
  formatRate,
  formatTime,
  percent,
  plural,
  progressFraction,
} from './format';

it.each([
  [0, '0 cards inserted'],
  [1, '1 card inserted'],
  [3, '3 cards inserted'],
])('cardCountText(%i)', (n, want) => expect(cardCountText(n)).toBe(want));

it.each([
  [1, 'file', '1 file'],
  [0, 'problem', '0 problems'],
])('plural(%i, %s)', (n, w, want) => expect(plural(n, w)).toBe(want));

describe('figures with their nouns', () => {
  it.each<[number, string, string | undefined, string]>([
    [1, 'copy', 'copies', '1 copy'],
    [0, 'copy', 'copies', '0 copies'],
    [2, 'difference to review', 'differences to review', '2 differences to review'],
    [1, 'file', undefined, '1 file'],
    [3, 'file', undefined, '3 files'],
  ])('count(%d, %s)', (n, one, many, want) => expect(count(n, one, many)).toBe(want));

  it.each([
    ['247ms', '247 ms'],
    ['0s', '0 ms'],
    ['1.235s', '1.2 s'],
    ['12.9s', '12 s'],
    ['2m3.004s', '2 min 3 s'],
    ['5m0s', '5 min'],
    ['1h0m0s', '1 h'],
    ['1h30m0s', '1 h 30 min'],
    ['1.5µs', '0 ms'],
    ['soon', 'soon'],
    ['12 apples', '12 apples'],
  ])('durationText(%s) is %s', (go, want) => expect(durationText(go)).toBe(want));
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    [512, '512 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1234567, '1.2 MB'],
    [1500000, '1.5 MB'],
    [99_950, '100.0 KB'], // one decimal below 100 before rounding
    [123456789, '123 MB'],
    [250e9, '250 GB'],
    [5e15, '5000 TB'], // no unit above TB
  ])('%s → %s', (n, want) => expect(formatBytes(n as number)).toBe(want));
});

describe('formatEta', () => {
  it.each([
    [undefined, ''],
    [-1, ''],
    [Infinity, ''],
    [0, 'a few seconds left'],
    [9, 'a few seconds left'],
    [12, '10 s left'],
    [58, '60 s left'],
    [60, 'about 1 min left'],
    [3599, 'about 60 min left'],
    [3660, 'about 1 h 1 min left'],
    [7200, 'about 2 h left'],
  ])('%s → %s', (s, want) => expect(formatEta(s as number)).toBe(want));
});

describe('formatRate', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [12.5, '12.5 MB/s'],
    [12.54, '12.5 MB/s'],
    [99.96, '100.0 MB/s'],
    [100, '100 MB/s'],
    [456.6, '457 MB/s'],
  ])('%s → %s', (r, want) => expect(formatRate(r)).toBe(want));
});

describe('percent', () => {
  it.each([
    [1, 0, 0],
    [1, -2, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100],
  ])('%i of %i → %i', (p, w, want) => expect(percent(p, w)).toBe(want));
});

describe('formatTime', () => {
  it('shows a parsed time in the locale, and anything else as given', () => {
    expect(formatTime('')).toBe('');
    expect(formatTime('not a time')).toBe('not a time');
    const ts = '2026-06-01T10:20:30.123456789Z';
    expect(formatTime(ts)).toBe(new Date('2026-06-01T10:20:30.123Z').toLocaleString());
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
    filesTotal: 0,
    bytesDone: 0,
    bytesFinished: 0,
    bytesTotal: 0,
    currentFile: '',
    failed: 0,
    rateMBps: 0,
    cardMBps: 0,
    etaSeconds: -1,
    limitedBy: '',
    locations: null,
    ...p,
  };
}

describe('progressFraction', () => {
  it.each([
    ['read and verified count half each', { bytesTotal: 100, bytesDone: 100, bytesFinished: 50 }, 0.75],
    ['never above 1', { bytesTotal: 100, bytesDone: 150, bytesFinished: 150 }, 1],
    ['by files when bytes are unknown', { filesTotal: 4, filesDone: 1 }, 0.25],
    ['nothing known', {}, 0],
  ])('%s', (_name, p, want) => expect(progressFraction(progress(p))).toBe(want));
});

describe('aggregate', () => {
  it('adds up the backups and estimates the time from the copying ones', () => {
    const a = aggregate([
      progress({ bytesTotal: 4e6, bytesDone: 4e6, bytesFinished: 0, rateMBps: 1, etaSeconds: 5 }),
      progress({ bytesTotal: 6e6, bytesDone: 0, bytesFinished: 0, rateMBps: 2, etaSeconds: 9 }),
      progress({ phase: 'waiting', bytesTotal: 10e6, rateMBps: 50, etaSeconds: -1 }), // not counted in the rate
    ]);
    expect(a.total).toBe(20e6);
    expect(a.done).toBe(2e6);
    expect(a.rate).toBe(3);
    expect(a.estimating).toBe(false);
    expect(a.remaining).toBe(6);
  });
  it.each([
    ['nothing copies', [progress({ phase: 'waiting', bytesTotal: 1 })]],
    ['a copying backup has no time yet', [progress({ etaSeconds: 3, rateMBps: 1 }), progress({ etaSeconds: -1 })]],
  ])('estimates while %s', (_name, list) => expect(aggregate(list).estimating).toBe(true));
  it('counts a negative rate as 0', () => {
    const a = aggregate([progress({ bytesTotal: 1e6, rateMBps: -1, etaSeconds: 3 })]);
    expect(a.rate).toBe(0);
    expect(a.remaining).toBe(Infinity);
  });
});
