import { describe, expect, it } from 'vitest';
import type { Discrepancy, RepairOutcome } from '../../api/types';
import { formatBytes } from '../../utils/format';
import {
  acknowledgedText,
  allSelected,
  checkToast,
  deepCheckText,
  deepCheckToast,
  keptSelection,
  kindText,
  missingIds,
  nothingText,
  acknowledgedToast,
  outcomeText,
  repairableIds,
  repairToast,
  selectableIds,
  shownPath,
  toggled,
  withMissing,
} from './differences';

function diff(id: number, kind: string, acked = false, r: Partial<Discrepancy> = {}): Discrepancy {
  return {
    id,
    locationId: 1,
    locationLabel: 'Main SSD',
    path: `/m/B/Brimstow/e/IMG_${id}.JPG`,
    kind,
    detail: '',
    foundAt: '2026-06-01T10:00:00Z',
    ...(acked ? { acknowledgedBy: 'ann', acknowledgedAt: '2026-06-02T10:00:00Z' } : {}),
    ...r,
  };
}

describe('shownPath', () => {
  it.each([
    ['/m/B/Brimstow/2026 Smith/raw/A/IMG.JPG', '/m/B/Brimstow', '2026 Smith/raw/A/IMG.JPG'],
    ['/m/B/Brimstow/x.JPG', '/m/B/Brimstow/', 'x.JPG'],
    ['/m/B/Brimstow2/x.JPG', '/m/B/Brimstow', '/m/B/Brimstow2/x.JPG'], // a sibling, not under the root
    ['/m/B/Brimstow', '/m/B/Brimstow', '/m/B/Brimstow'], // the root itself
    ['/m/B/Brimstow/', '/m/B/Brimstow', '/m/B/Brimstow/'],
    ['/elsewhere/x.JPG', '/m/B', '/elsewhere/x.JPG'],
    ['/x.JPG', '/', 'x.JPG'],
    ['/x.JPG', '', '/x.JPG'], // root not known (the location is not listed)
  ])('%s under %s shows %s', (path, root, want) => expect(shownPath(path, root)).toBe(want));
});

describe('the texts of a difference', () => {
  it.each([
    ['missing', 'File missing'],
    ['size_mismatch', 'Size changed'],
    ['hash_mismatch', 'Content changed'],
    ['unexpected', 'Unknown file'],
    ['something_new', 'something_new'],
  ])('kind %s reads %s', (kind, want) => expect(kindText(kind)).toBe(want));

  const time = (ts: string) => `<${ts}>`;
  it.each([
    [{ note: 'card reformatted' }, 'Acknowledged by ann <2026-06-02T10:00:00Z>: “card reformatted”'],
    [{}, 'Acknowledged by ann <2026-06-02T10:00:00Z>'],
    [{ note: '' }, 'Acknowledged by ann <2026-06-02T10:00:00Z>'],
  ])('acknowledged with %o', (r, want) => expect(acknowledgedText(diff(1, 'missing', true, r), time)).toBe(want));

  it.each([
    [0, 0, 'Nothing to review.'],
    [2, 0, 'Nothing to review for this filter.'],
    [0, 5, 'Nothing to review for this filter.'],
  ])('empty list, location %d event %d', (l, e, want) => expect(nothingText(l, e)).toBe(want));
});

describe('what the person is told', () => {
  it.each([
    [3, 120, { text: '3 differences to review on Main SSD', kind: 'error' }],
    [1, 0, { text: '1 difference to review on Main SSD', kind: 'error' }],
    [0, 1, { text: 'The backed-up file is on Main SSD', kind: 'ok' }],
    [0, 120, { text: 'All 120 backed-up files are on Main SSD', kind: 'ok' }],
    [0, 0, { text: 'No differences on Main SSD', kind: 'ok' }],
  ])('a check with %d differences and %d verified files', (n, verified, want) =>
    expect(checkToast('Main SSD', n, verified)).toEqual(want),
  );

  it.each([
    [2, 120, { text: '2 differences to review on Main SSD', kind: 'error' }],
    [0, 120, { text: 'All 120 backed-up files on Main SSD read back unchanged', kind: 'ok' }],
    [0, 1, { text: 'The backed-up file on Main SSD read back unchanged', kind: 'ok' }],
    [0, 0, { text: 'No differences on Main SSD', kind: 'ok' }],
  ])('a deep check with %d differences and %d verified files', (n, verified, want) =>
    expect(deepCheckToast('Main SSD', n, verified)).toEqual(want),
  );

  it('a running deep check counts files and bytes', () =>
    expect(deepCheckText({ filesDone: 3, filesTotal: 40, bytesDone: 1_500_000_000, bytesTotal: 30_000_000_000 })).toBe(
      `3 of 40 files · ${formatBytes(1_500_000_000)} of ${formatBytes(30_000_000_000)}`,
    ));

  it.each([
    [1, '1 difference acknowledged'],
    [4, '4 differences acknowledged'],
    [0, '0 differences acknowledged'],
  ])('%d acknowledged', (n, want) => expect(acknowledgedToast(n)).toBe(want));
});

describe('selecting differences', () => {
  const rows = [
    diff(1, 'missing'),
    diff(2, 'unexpected'),
    diff(3, 'missing', true),
    diff(4, 'missing'),
    diff(5, 'size_mismatch'),
  ];

  it('selects only unacknowledged rows, missing ones on request, added to the selection', () => {
    expect(selectableIds(rows)).toEqual([1, 2, 4, 5]);
    expect(missingIds(rows)).toEqual([1, 4]);
    expect(withMissing([5, 4], rows)).toEqual([5, 4, 1]);
    expect(withMissing([], [diff(3, 'missing', true)])).toEqual([]);
  });

  it.each<[string, number[], Discrepancy[], boolean]>([
    ['every selectable row', [5, 4, 2, 1], rows, true],
    ['one left out', [1, 2, 4], rows, false],
    ['nothing selectable', [], [diff(3, 'missing', true)], false],
    ['nothing shown', [], [], false],
  ])('select-all is ticked with %s: %s', (_, sel, shown, want) => expect(allSelected(sel, shown)).toBe(want));

  it('ticks and unticks one row without doubling it', () => {
    expect(toggled([1], 2, true)).toEqual([1, 2]);
    expect(toggled([1, 2], 2, true)).toEqual([1, 2]);
    expect(toggled([1, 2], 1, false)).toEqual([2]);
  });

  it('drops rows that left the list or were acknowledged, and keeps the same array otherwise', () => {
    const sel = [1, 2, 4];
    expect(keptSelection(sel, rows)).toBe(sel);
    expect(keptSelection(sel, [diff(1, 'missing'), diff(4, 'missing', true)])).toEqual([1]);
    expect(keptSelection(sel, [])).toEqual([]);
  });
});

describe('repairing', () => {
  it('offers a repair only for open differences of copies the library knows', () => {
    const rows = [
      diff(1, 'missing', false, { fileId: 7 }),
      diff(2, 'hash_mismatch', false, { fileId: 8 }),
      diff(3, 'size_mismatch', true, { fileId: 9 }), // acknowledged
      diff(4, 'unexpected'), // nobody's file
      diff(5, 'missing'), // no file named
    ];
    expect(repairableIds(rows)).toEqual([1, 2]);
  });

  const out = (id: number, status: string, r: Partial<RepairOutcome> = {}): RepairOutcome => ({
    id,
    locationId: 1,
    locationLabel: 'Alpha',
    path: `/a/${id}`,
    status,
    ...r,
  });
  it.each([
    [[out(1, 'repaired', { source: 'Beta' })], 'Copy repaired from Beta', 'ok'],
    [[out(1, 'repaired', { source: 'Beta' }), out(2, 'repaired', { source: 'the card X' })], '2 copies repaired', 'ok'],
    [
      [
        out(1, 'repaired', { source: 'Beta' }),
        out(2, 'no_source', { error: 'no other verified copy, and the card is not inserted' }),
      ],
      '1 copy repaired, 1 not: no other verified copy, and the card is not inserted',
      'warn',
    ],
    [
      [out(1, 'failed', { error: 'Alpha is offline: gone' }), out(2, 'cancelled')],
      '2 copies not repaired: Alpha is offline: gone',
      'error',
    ],
    [[out(1, 'cancelled')], '1 copy not repaired: the repair was stopped', 'error'],
    [[], 'Nothing to repair', 'warn'],
  ])('the toast after %j', (outcomes, text, kind) => {
    expect(repairToast(outcomes as RepairOutcome[])).toEqual({ text, kind });
  });

  it('a row says where its copy came from, or why it was not repaired', () => {
    expect(outcomeText(out(1, 'repaired', { source: 'Beta' }))).toBe('Repaired from Beta');
    expect(outcomeText(out(1, 'no_source', { error: 'no other verified copy, and the card is not inserted' }))).toBe(
      'Not repaired: no other verified copy, and the card is not inserted',
    );
    expect(outcomeText(out(1, 'cancelled'))).toBe('Repair stopped before this copy');
  });
});
