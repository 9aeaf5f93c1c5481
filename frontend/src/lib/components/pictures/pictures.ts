// The rules of a card's pictures on the event page, apart from the markup: which files the strip on
// its tile shows, how each file's state reads, and the thumbnails fetched once per page.
import type { CardFile } from '../../api/types';
import type { BadgeKind } from '../ui/kinds';

// The first pictures and clips of the card, in path order, at most n.
export function stripFiles(files: readonly CardFile[], n: number): CardFile[] {
  return files.filter((f) => f.kind !== 'other').slice(0, n);
}

// The pictures and clips in the grid; the rest (sidecars, index files) are only counted.
export function gridFiles(files: readonly CardFile[]): { shown: CardFile[]; others: number } {
  const shown = files.filter((f) => f.kind !== 'other');
  return { shown, others: files.length - shown.length };
}

export function stateText(f: CardFile): string {
  switch (f.state) {
    case 'backed_up':
      return 'Backed up';
    case 'copying':
      return 'Copying';
    case 'failed':
      return 'Copy failed';
    default:
      return 'Too few copies';
  }
}

// "2 verified copies", "No verified copy".
export function copiesText(f: CardFile): string {
  if (f.verified === 0) return 'No verified copy';
  return `${f.verified} verified ${f.verified === 1 ? 'copy' : 'copies'}`;
}

export function stateKind(f: CardFile): BadgeKind {
  return f.state === 'backed_up' ? 'ok' : f.state === 'failed' ? 'bad' : f.state === 'copying' ? 'busy' : 'warn';
}

// "IMG_0001.JPG" of "DCIM/100CANON/IMG_0001.JPG"; the extension alone names a plain tile ("MP4").
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}
export function kindLabel(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : '';
}

// Object URLs of the thumbnails fetched so far, by file id: each is fetched once per page. A file
// without one is asked again once the library changed (its thumbnail may have been made: the pass
// that makes them announces a change) or after `retryMs`.
export class ThumbnailCache {
  private readonly urls = new Map<number, string>();
  private readonly misses = new Map<number, { at: number; version: number }>();
  private readonly pending = new Map<number, Promise<string | null>>();

  constructor(
    private readonly fetchBlob: (fileId: number) => Promise<Blob | null>,
    private readonly makeUrl: (b: Blob) => string = (b) => URL.createObjectURL(b),
    private readonly now: () => number = () => Date.now(),
    private readonly retryMs = 10_000,
  ) {}

  // version: the library's change counter as the caller saw it.
  get(fileId: number, version = 0): Promise<string | null> {
    const known = this.urls.get(fileId);
    if (known) return Promise.resolve(known);
    const missed = this.misses.get(fileId);
    if (missed && missed.version === version && this.now() - missed.at < this.retryMs) return Promise.resolve(null);
    const inflight = this.pending.get(fileId);
    if (inflight) return inflight;
    const p = this.fetchBlob(fileId).then((blob) => {
      this.pending.delete(fileId);
      if (!blob) {
        this.misses.set(fileId, { at: this.now(), version });
        return null;
      }
      const url = this.makeUrl(blob);
      this.urls.set(fileId, url);
      this.misses.delete(fileId);
      return url;
    });
    this.pending.set(fileId, p);
    return p;
  }
}
