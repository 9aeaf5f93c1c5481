import { describe, expect, it } from 'vitest';
import type { LocationView } from '../../api/types';
import {
  checkedIds,
  copiesOf,
  createBlocker,
  fewDrivesWarning,
  locationDetail,
  mayCreate,
  withDefaultTicks,
} from './newEvent';

function loc(id: number, online: boolean, more: Partial<LocationView> = {}): LocationView {
  return {
    id,
    kind: 'drive',
    label: `L${id}`,
    volumeUuid: '',
    rootPath: '',
    solidState: true,
    checksOff: false,
    status: { online, free: 1.5e9, usable: 1.5e9, total: 2e9, reason: online ? undefined : 'not connected' },
    verifiedFiles: 0,
    pendingBytes: 0,
    failedCopies: 0,
    unackedDiscrepancies: 0,
    lowSpace: false,
    ...more,
  };
}

describe('default ticks', () => {
  it('ticks a location that is online when first listed, and leaves seen ones as the person set them', () => {
    let t = withDefaultTicks({ seen: new Set(), ticked: [] }, [loc(1, true), loc(2, false)]);
    expect(t.ticked).toEqual([1]);
    // The person unticks 1 and ticks 2; then 2 comes online and 3 and 4 appear.
    t = { seen: t.seen, ticked: [2] };
    t = withDefaultTicks(t, [loc(1, true), loc(2, true), loc(3, true), loc(4, false)]);
    expect([...t.ticked].sort()).toEqual([2, 3]);
    // An offline location seen first stays unticked when it comes online.
    expect(withDefaultTicks(t, [loc(4, true)]).ticked).not.toContain(4);
  });

  it('creates the event with the ticked locations still listed, in list order', () => {
    expect(checkedIds([loc(3, true), loc(1, true), loc(2, true)], [1, 9, 3])).toEqual([3, 1]);
  });
});

describe('copies and creating', () => {
  it.each<[unknown, number]>([
    [3, 3],
    [0, 1],
    [9, 5],
    [2.6, 3],
    [null, 2],
    [Number.NaN, 2],
    ['4', 4],
  ])('reads the copies field %j as %d', (raw, want) => expect(copiesOf(raw)).toBe(want));

  it.each<[number, number, string]>([
    [0, 2, ''],
    [1, 2, '1 drive selected for 2 copies: add or select another drive.'],
    [2, 3, '2 drives selected for 3 copies: add or select another drive.'],
    [2, 2, ''],
    [3, 2, ''],
  ])('with %d ticked for %d copies warns %j', (checked, copies, want) => {
    expect(fewDrivesWarning(checked, copies)).toBe(want);
  });

  it.each<[string, string, string, number, boolean, boolean, string]>([
    ['everything given', 'Smith', '2026-06-01', 1, false, true, ''],
    ['a blank name', '   ', '2026-06-01', 1, false, false, 'name'],
    ['no date', 'Smith', '', 1, false, false, 'date'],
    ['no location', 'Smith', '2026-06-01', 0, false, false, 'locations'],
    ['nothing given: the name first', '', '', 0, false, false, 'name'],
    ['a creation under way', 'Smith', '2026-06-01', 1, true, false, ''],
  ])('%s: may create %s, waiting for %j', (_, name, date, checked, creating, want, field) => {
    expect(mayCreate(name, date, checked, creating)).toBe(want);
    expect(createBlocker(name, date, checked)?.field ?? '').toBe(field);
  });

  it('describes a location by kind and room, or why it is offline', () => {
    expect(locationDetail(loc(1, true))).toBe('SSD · 1.5 GB free');
    expect(locationDetail(loc(2, false, { solidState: false }))).toBe('HDD · not connected');
  });
});
