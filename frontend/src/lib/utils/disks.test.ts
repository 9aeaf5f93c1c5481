import { describe, expect, it } from 'vitest';
import { distinctCopies, sameDiskWarnings } from './disks';

describe('locations on one disk', () => {
  const locations = [
    { id: 1, label: 'A', sameDisk: [2, 3] },
    { id: 2, label: 'B', sameDisk: [1, 3] },
    { id: 3, label: 'C', sameDisk: [1, 2] },
    { id: 4, label: 'D' },
    { id: 5, label: 'E', sameDisk: null },
  ];
  it.each([
    [[1, 2], 1, ['A and B are on the same disk: they count as one copy']],
    [[2, 1, 4], 2, ['B and A are on the same disk: they count as one copy']],
    [[1, 2, 3, 5], 2, ['A, B and C are on the same disk: they count as one copy']],
    [[1, 4, 5], 3, []],
    [[4, 99], 1, []], // a location no longer listed counts for nothing
    [[], 0, []],
  ])('chosen %j make %i copies', (chosen, copies, warnings) => {
    expect(distinctCopies(chosen, locations)).toBe(copies);
    expect(sameDiskWarnings(chosen, locations)).toEqual(warnings);
  });
});
