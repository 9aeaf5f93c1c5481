import { describe, expect, it } from 'vitest';
import type { ManifestCheck } from '../../api/types';
import { manifestToast } from './manifests';

function check(r: Partial<ManifestCheck> = {}): ManifestCheck {
  return {
    locationId: 1,
    locationLabel: 'Alpha',
    folders: 1,
    generations: 1,
    files: 3,
    bytes: 10,
    removed: 0,
    findings: [],
    ...r,
  };
}

const root = '/m/A/Brimstow';
const finding = (name: string, kind: string) => ({ path: `${root}/2026 Smith/card/${name}`, kind, detail: '' });

describe('manifestToast', () => {
  it.each([
    ['everything matches', check(), 'All 3 listed files match their manifests on Alpha', 'ok'],
    ['one file', check({ files: 1 }), 'The one listed file matches its manifest on Alpha', 'ok'],
    ['no history yet', check({ folders: 0, files: 0 }), 'No manifests on Alpha yet', 'ok'],
    [
      'files removed to free space',
      check({ files: 2, removed: 1 }),
      'All 2 listed files match their manifests on Alpha (1 removed to free space, not looked for)',
      'ok',
    ],
    [
      'mismatches named by their path on the drive',
      check({ findings: [finding('IMG_1.JPG', 'hash_mismatch'), finding('ascmhl/0001_card.mhl', 'manifest_changed')] }),
      '2 mismatches with the manifests on Alpha: 2026 Smith/card/IMG_1.JPG (content changed), 2026 Smith/card/ascmhl/0001_card.mhl (manifest changed)',
      'error',
    ],
  ])('%s', (_name, c, text, kind) => {
    expect(manifestToast(c, root)).toEqual({ text, kind });
  });

  it('names the first three and counts the rest', () => {
    expect(manifestToast(check({ findings: [finding('a', 'missing')] }), root).text).toBe(
      '1 mismatch with the manifests on Alpha: 2026 Smith/card/a (missing)',
    );
    const findings = ['a', 'b', 'c', 'd', 'e'].map((n) => finding(n, 'missing'));
    expect(manifestToast(check({ findings }), root).text).toBe(
      '5 mismatches with the manifests on Alpha: 2026 Smith/card/a (missing), 2026 Smith/card/b (missing), 2026 Smith/card/c (missing), and 2 more',
    );
  });
});
