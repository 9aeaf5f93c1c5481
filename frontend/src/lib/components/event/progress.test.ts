import { describe, expect, it } from 'vitest';
import type { Progress } from '../../api/types';
import { cascadeView, liveText, orderRows, panelSummary, percentDown, rowView } from './progress';

function progress(over: Partial<Progress>): Progress {
  return {
    ingestId: 1,
    eventId: 7,
    cardId: 1,
    cardLabel: 'A001',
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
    ...over,
  };
}

describe('liveText', () => {
  it.each<[string, Partial<Progress>, string]>([
    ['starting', { phase: 'starting', queue: 0 }, 'Starting…'],
    ['waiting with a position', { phase: 'waiting', queue: 2 }, 'Waiting · #2 in line'],
    ['waiting before the position is known', { phase: 'waiting', queue: 0 }, 'Waiting'],
    [
      'copying with an estimate',
      { bytesTotal: 1000, bytesDone: 600, bytesFinished: 400, etaSeconds: 200 },
      '50% · about 3 min left',
    ],
    [
      'copying before an estimate',
      { bytesTotal: 1000, bytesDone: 1000, bytesFinished: 0, etaSeconds: -1 },
      '50% · estimating…',
    ],
    // Rounded down: a backup a hair short of done does not claim 100 %.
    [
      'copying, nearly done',
      { bytesTotal: 1000, bytesDone: 1000, bytesFinished: 999, etaSeconds: 3 },
      '99% · a few seconds left',
    ],
    ['copying files of no size', { filesTotal: 4, filesDone: 1, etaSeconds: 40 }, '25% · 40 s left'],
  ])('%s', (_, over, text) => {
    expect(liveText(progress(over))).toBe(text);
  });

  it('rounds down without losing a point to floating point', () => {
    expect(percentDown(0.29)).toBe(29);
    expect(percentDown(0.579)).toBe(57);
    expect(percentDown(1.2)).toBe(100);
    expect(percentDown(Number.NaN)).toBe(0);
  });
});

describe('the backing-up panel', () => {
  const copying = (id: number, label: string, over: Partial<Progress> = {}) =>
    progress({ ingestId: id, cardLabel: label, bytesTotal: 1e9, rateMBps: 50, etaSeconds: 20, ...over });

  it('names the one card that runs, counts several, and sums their bytes and rates', () => {
    const one = panelSummary([copying(1, 'EOS_DIGITAL', { bytesDone: 5e8, bytesFinished: 5e8 })]);
    expect(one.summary).toBe('EOS_DIGITAL · 500 MB of 1.0 GB · 50.0 MB/s');
    expect(one.percent).toBe(50);
    expect(one.eta).toBe('10 s left');

    const four = panelSummary([
      copying(1, 'A001', { bytesDone: 1e9, bytesFinished: 1e9 }),
      copying(2, 'A002'),
      progress({ ingestId: 3, cardLabel: 'A003', phase: 'starting' }),
      progress({ ingestId: 4, cardLabel: 'A004', phase: 'waiting', queue: 1, bytesTotal: 1e9 }),
    ]);
    expect(four.summary).toBe('3 cards copying · 1 waiting in line · 1.0 GB of 3.0 GB · 100 MB/s');
    expect(four.percent).toBe(33);
  });

  it('estimates while any copying card does not know its time left, or none copies', () => {
    expect(panelSummary([copying(1, 'A001'), copying(2, 'A002', { etaSeconds: -1 })]).eta).toBe(
      'Estimating time left…',
    );
    expect(panelSummary([progress({ phase: 'waiting', queue: 1 })]).eta).toBe('Estimating time left…');
    expect(panelSummary([progress({ phase: 'starting' })]).share).toBe(0);
  });

  it('takes the limiting badge from the first copying card that reports one', () => {
    const list = [
      progress({ ingestId: 1, phase: 'waiting', queue: 1, limitedBy: 'card' }), // not copying: stale
      copying(2, 'A002'),
      copying(3, 'A003', { limitedBy: 'Main SSD' }),
      copying(4, 'A004', { limitedBy: 'card' }),
    ];
    expect(panelSummary(list).limit).toEqual({
      text: 'Limited by Main SSD',
      tooltip: 'The card waits for Main SSD to write and verify.',
    });
    expect(panelSummary([copying(1, 'A001', { limitedBy: 'card' })]).limit?.tooltip).toBe(
      'The card is read nearly all the time: the card, its reader or the hub port sets the pace.',
    );
    expect(panelSummary([copying(1, 'A001')]).limit).toBeNull();
  });

  it('orders the rows: copying first by label, waiting last by their place in line', () => {
    const rows = orderRows([
      progress({ ingestId: 1, cardLabel: 'A010', phase: 'waiting', queue: 2 }),
      progress({ ingestId: 2, cardLabel: 'B001' }),
      progress({ ingestId: 3, cardLabel: 'A001', phase: 'waiting', queue: 1 }),
      progress({ ingestId: 4, cardLabel: 'A002', phase: 'starting' }),
      progress({ ingestId: 5, cardLabel: 'A010' }),
      progress({ ingestId: 6, cardLabel: 'A9' }),
    ]);
    expect(rows.map((p) => p.ingestId)).toEqual([4, 6, 5, 2, 3, 1]);
  });

  it.each<[string, Partial<Progress>, string]>([
    ['starting', { phase: 'starting' }, 'Starting…'],
    [
      'waiting',
      { phase: 'waiting', queue: 3, filesTotal: 120, bytesTotal: 3.2e9 },
      'Waiting for a free slot · #3 in line · 120 files, 3.2 GB',
    ],
    ['waiting, size unknown', { phase: 'waiting', queue: 0 }, 'Waiting for a free slot'],
    [
      'copying',
      {
        filesDone: 30,
        filesTotal: 120,
        bytesTotal: 1000,
        bytesDone: 500,
        bytesFinished: 300,
        rateMBps: 85,
        etaSeconds: 4000,
      },
      '40% · 30/120 files · 85.0 MB/s · about 1 h 7 min left',
    ],
    ['copying, no speed yet', { filesTotal: 2, bytesTotal: 1000, bytesDone: 100 }, '5% · 0/2 files · estimating…'],
  ])('a row while %s', (_, over, text) => {
    expect(rowView(progress(over)).status).toBe(text);
  });

  it('shows what a copying row reads and writes, with the busy drives highlighted from 80 %', () => {
    const row = rowView(
      progress({
        bytesTotal: 1000,
        bytesDone: 1200, // read ahead of what the totals said: the bar stops at the end
        bytesFinished: 250,
        cardMBps: 120.4,
        failed: 2,
        limitedBy: 'card',
        currentFile: 'DCIM/100CANON/IMG_0042.CR3',
        locations: [
          { locationId: 1, label: 'Main SSD', busy: 0.796 },
          { locationId: 2, label: 'Slow HDD', busy: 0.42 },
        ],
      }),
    );
    expect(row).toMatchObject({
      read: 1,
      finished: 0.25,
      card: 'card 120 MB/s',
      failed: '2 failed',
      file: 'IMG_0042.CR3',
    });
    expect(row.limit?.text).toBe('Limited by the card');
    expect(row.drives).toEqual([
      { label: 'Main SSD', text: 'Main SSD 80% busy', high: true },
      { label: 'Slow HDD', text: 'Slow HDD 42% busy', high: false },
    ]);
    // The speeds of a card that waits for its slot are history: none are shown.
    expect(rowView(progress({ phase: 'waiting', failed: 1, limitedBy: 'card' }))).toMatchObject({
      copying: false,
      limit: null,
      failed: '',
    });
  });
});

describe('a cascade', () => {
  const cascade = (cardFree: boolean, copiesLeft: number) => ({
    primaryId: 1,
    primary: 'Main SSD',
    cardFree,
    copiesLeft,
    secondaries: [
      { locationId: 2, label: 'Archive', filesDone: 3, filesTotal: 10, bytesDone: 300, bytesTotal: 1000 },
      { locationId: 3, label: 'Vault', filesDone: 10, filesTotal: 10, bytesDone: 1000, bytesTotal: 1000 },
    ],
  });

  it.each<[string, Partial<Progress>, string]>([
    ['still reading the card', { cascade: cascade(false, 20) }, ''],
    [
      'free, several copies left',
      { phase: 'cascading', cascade: cascade(true, 7) },
      'The card can be removed — 7 more copies are being made from Main SSD',
    ],
    [
      'free, one copy left',
      { phase: 'cascading', cascade: cascade(true, 1) },
      'The card can be removed — 1 more copy is being made from Main SSD',
    ],
  ])('%s: says whether the card may go', (_name, over, text) => {
    expect(cascadeView(progress(over))?.free).toBe(text);
  });

  it("shows each secondary's copies and share, and the cascade's own speed once the card is read", () => {
    const p = progress({ phase: 'cascading', rateMBps: 40, etaSeconds: 90, cascade: cascade(true, 7) });
    expect(cascadeView(p)?.secondaries).toEqual([
      { label: 'Archive', text: 'Archive 3/10 copies from Main SSD · 30%', share: 0.3 },
      { label: 'Vault', text: 'Vault 10/10 copies from Main SSD · 100%', share: 1 },
    ]);
    expect(rowView(p).status).toMatch(/^Card read · copies from Main SSD · 40(\.0)? MB\/s · /);
    expect(liveText(p)).toMatch(/^Copies from Main SSD · /);
  });

  it('is nothing for a backup without one', () => {
    expect(cascadeView(progress({}))).toBeNull();
  });
});
