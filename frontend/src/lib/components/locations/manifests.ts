// What a verification of a location's files against the manifests in its card folders tells the
// person: a toast, like the check's, naming the first mismatches by their path on the drive.
import type { ManifestCheck, ManifestFinding } from '../../api/types';
import type { ToastKind } from '../../stores/toasts.svelte';
import { shownPath } from './differences';

const kinds: Record<string, string> = {
  missing: 'missing',
  hash_mismatch: 'content changed',
  unreadable: 'unreadable',
  manifest_changed: 'manifest changed',
  manifest_missing: 'manifest missing',
  manifest_unreadable: 'manifest unreadable',
  manifest_not_in_chain: 'manifest not in the chain',
  recorded_failed: 'recorded as failed',
  extra: 'not in the manifests',
};

// How many mismatches the toast names; the rest are counted.
const shown = 3;

export function findingText(f: ManifestFinding, root: string): string {
  return `${shownPath(f.path, root)} (${kinds[f.kind] ?? f.kind})`;
}

export function manifestToast(check: ManifestCheck, root: string): { text: string; kind: ToastKind } {
  const label = check.locationLabel;
  const n = check.findings.length;
  // Files removed to free space are still listed by the history their folder kept; saying they
  // were passed over keeps the count from looking short.
  const removed = check.removed > 0 ? ` (${check.removed} removed to free space, not looked for)` : '';
  if (n > 0) {
    const named = check.findings.slice(0, shown).map((f) => findingText(f, root));
    const more = n > shown ? `, and ${n - shown} more` : '';
    const what = n === 1 ? '1 mismatch' : `${n} mismatches`;
    return { text: `${what} with the manifests on ${label}: ${named.join(', ')}${more}${removed}`, kind: 'error' };
  }
  if (check.folders === 0) return { text: `No manifests on ${label} yet`, kind: 'ok' };
  if (check.files === 1) return { text: `The one listed file matches its manifest on ${label}${removed}`, kind: 'ok' };
  return { text: `All ${check.files} listed files match their manifests on ${label}${removed}`, kind: 'ok' };
}
