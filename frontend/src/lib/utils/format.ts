// The texts that figures appear in, on every screen.
import type { Progress } from '../api/types';

// "1 card inserted", "3 cards inserted".
export function cardCountText(n: number): string {
  return `${n} card${n === 1 ? '' : 's'} inserted`;
}

// n + " " + word, with "s" after the word unless n is 1: "1 card", "3 cards".
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// n and the noun that agrees with it: count(1, 'copy', 'copies') is "1 copy", count(3, 'file') is
// "3 files". Every figure a person reads beside a noun goes through this (or plural).
export function count(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// A duration as the program words it ("247ms", "1.235s", "2m3.004s", "1h0m0s") the way a person
// reads one: "247 ms", "1.2 s", "2 min 3 s", "1 h". A text that is no such duration stays as it is.
export function durationText(go: string): string {
  const perUnit: Record<string, number> = { h: 3600, m: 60, s: 1, ms: 1e-3, µs: 1e-6, us: 1e-6, ns: 1e-9 };
  const parts = [...go.matchAll(/(\d+(?:\.\d+)?)(h|ms|m|µs|us|ns|s)/g)];
  if (parts.length === 0 || parts.map((m) => m[0]).join('') !== go) return go;
  const seconds = parts.reduce((sum, m) => sum + Number(m[1]) * perUnit[m[2]], 0);
  if (seconds < 1) return `${Math.round(seconds * 1000)} ms`;
  if (seconds < 10) return `${(Math.floor(seconds * 10) / 10).toFixed(1)} s`;
  if (seconds < 60) return `${Math.floor(seconds)} s`;
  const whole = Math.floor(seconds);
  if (whole < 3600) {
    const s = whole % 60;
    return `${Math.floor(whole / 60)} min${s !== 0 ? ` ${s} s` : ''}`;
  }
  const min = Math.floor((whole % 3600) / 60);
  return `${Math.floor(whole / 3600)} h${min !== 0 ? ` ${min} min` : ''}`;
}

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

// Sizes in powers of 1000, as drives are sold: 512 B, 1.5 MB, 250 GB.
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  const text = value >= 100 || unit === 0 ? Math.round(value).toFixed(0) : value.toFixed(1);
  return `${text} ${units[unit]}`;
}

// A library timestamp in the reader's own locale and time zone; a text that is no time stays as it is.
export function formatTime(ts: string | null | undefined): string {
  if (!ts) return '';
  const t = new Date(ts);
  if (Number.isNaN(t.getTime())) return ts;
  return t.toLocaleString();
}

// Part of a whole as a whole percentage, never above 100.
export function percent(part: number, whole: number): number {
  if (!(whole > 0)) return 0;
  return Math.min(100, Math.round((part / whole) * 100));
}

export function formatEta(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 10) return 'a few seconds left';
  if (seconds < 60) return `${Math.round(seconds / 5) * 5} s left`;
  if (seconds < 3600) return `about ${Math.round(seconds / 60)} min left`;
  const h = Math.floor(seconds / 3600);
  const m = Math.round((seconds - h * 3600) / 60);
  return `about ${h} h${m !== 0 ? ` ${m} min` : ''} left`;
}

export function formatRate(mbps: number | null | undefined): string {
  if (mbps === null || mbps === undefined || !(mbps > 0)) return '';
  return mbps >= 100 ? `${Math.round(mbps)} MB/s` : `${mbps.toFixed(1)} MB/s`;
}

// How far one backup is, from 0 to 1: reading and verifying count half each.
export function progressFraction(p: Progress): number {
  if (p.bytesTotal !== 0) return Math.min(1, (p.bytesDone + p.bytesFinished) / 2 / p.bytesTotal);
  if (p.filesTotal !== 0) return p.filesDone / p.filesTotal;
  return 0;
}

export interface Aggregate {
  total: number; // bytes of every backup
  done: number; // bytes as far as the backups are
  rate: number; // MB/s of the backups that copy
  estimating: boolean; // no time can be given yet
  remaining: number; // seconds left; Infinity when nothing moves
}

// Several backups as one: what the event list and the backing-up panel show.
export function aggregate(list: Progress[]): Aggregate {
  let total = 0;
  let done = 0;
  let rate = 0;
  let copying = 0;
  let unknownEta = false;
  for (const p of list) {
    total += p.bytesTotal;
    done += progressFraction(p) * p.bytesTotal;
    if (p.phase === 'copying') {
      copying++;
      rate += Math.max(0, p.rateMBps);
      if (p.etaSeconds < 0) unknownEta = true;
    }
  }
  const estimating = copying === 0 || unknownEta;
  const remaining = !estimating && rate > 0 ? (total - done) / 1_000_000 / rate : Infinity;
  return { total, done, rate, estimating, remaining };
}
