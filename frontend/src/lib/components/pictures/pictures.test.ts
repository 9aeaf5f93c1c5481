import { describe, expect, it } from 'vitest';
import type { CardFile } from '../../api/types';
import { copiesText, gridFiles, kindLabel, stateText, stripFiles, ThumbnailCache } from './pictures';

const file = (over: Partial<CardFile>): CardFile => ({
  fileId: 1,
  path: 'DCIM/100CANON/IMG_0001.JPG',
  size: 10,
  kind: 'photo',
  verified: 2,
  state: 'backed_up',
  ...over,
});

describe('the strip and the grid', () => {
  const files = [
    file({ fileId: 1, path: 'MISC/AUTPRINT.MRK', kind: 'other' }),
    ...Array.from({ length: 8 }, (_, i) => file({ fileId: 10 + i, kind: i === 2 ? 'video' : 'photo' })),
  ];
  it('shows the first pictures and clips, never the other files', () => {
    expect(stripFiles(files, 6).map((f) => f.fileId)).toEqual([10, 11, 12, 13, 14, 15]);
    expect(gridFiles(files)).toMatchObject({ others: 1 });
    expect(gridFiles(files).shown).toHaveLength(8);
  });
  it.each([
    [file({}), 'Backed up', '2 verified copies'],
    [file({ state: 'partial', verified: 1 }), 'Too few copies', '1 verified copy'],
    [file({ state: 'partial', verified: 0 }), 'Too few copies', 'No verified copy'],
    [file({ state: 'failed' }), 'Copy failed', '2 verified copies'],
    [file({ state: 'copying' }), 'Copying', '2 verified copies'],
  ])('says each file’s state: %j', (f, state, copies) => {
    expect(stateText(f)).toBe(state);
    expect(copiesText(f)).toBe(copies);
  });
  it('names a plain tile by the kind of file', () => {
    expect(kindLabel('DCIM/MVI_0003.mp4')).toBe('MP4');
    expect(kindLabel('DCIM/README')).toBe('');
  });
});

describe('ThumbnailCache', () => {
  it('fetches each thumbnail once, and asks again for a missing one only after a while', async () => {
    let now = 0;
    const asked: number[] = [];
    const have = new Set([1]);
    const cache = new ThumbnailCache(
      async (id) => {
        asked.push(id);
        return have.has(id) ? new Blob(['x']) : null;
      },
      () => 'blob:url',
      () => now,
      1000,
    );
    await expect(Promise.all([cache.get(1), cache.get(1)])).resolves.toEqual(['blob:url', 'blob:url']);
    await expect(cache.get(2)).resolves.toBeNull();
    await expect(cache.get(2)).resolves.toBeNull();
    expect(asked).toEqual([1, 2]);
    have.add(2);
    now = 1500;
    await expect(cache.get(2)).resolves.toBe('blob:url');
    await cache.get(1);
    expect(asked).toEqual([1, 2, 2]);
    // A change of the library asks again at once.
    await expect(cache.get(3, 7)).resolves.toBeNull();
    await expect(cache.get(3, 7)).resolves.toBeNull();
    have.add(3);
    await expect(cache.get(3, 8)).resolves.toBe('blob:url');
    expect(asked).toEqual([1, 2, 2, 3, 3]);
  });
});
