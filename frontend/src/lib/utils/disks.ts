// Locations on one physical disk give one copy between them: the program lists, for each location,
// the other locations on its disk (sameDisk). These rules count and name what the person chose.

interface OnDisk {
  id: number;
  label: string;
  sameDisk?: number[] | null;
}

// The chosen locations grouped by disk, in the order chosen; a location of no known disk is alone.
function groups(chosen: readonly number[], locations: readonly OnDisk[]): OnDisk[][] {
  const byId = new Map(locations.map((l) => [l.id, l]));
  const out: OnDisk[][] = [];
  for (const id of chosen) {
    const l = byId.get(id);
    if (!l) continue;
    const group = out.find((g) => g.some((o) => (l.sameDisk ?? []).includes(o.id)));
    if (group) group.push(l);
    else out.push([l]);
  }
  return out;
}

// How many copies the chosen locations make.
export function distinctCopies(chosen: readonly number[], locations: readonly OnDisk[]): number {
  return groups(chosen, locations).length;
}

// "A and B are on the same disk: they count as one copy" for every disk holding more than one of
// the chosen locations ("A, B and C are …" for three or more).
export function sameDiskWarnings(chosen: readonly number[], locations: readonly OnDisk[]): string[] {
  return groups(chosen, locations)
    .filter((g) => g.length > 1)
    .map((g) => {
      const names = g.map((l) => l.label);
      const last = names.pop();
      return `${names.join(', ')} and ${last} are on the same disk: they count as one copy`;
    });
}
