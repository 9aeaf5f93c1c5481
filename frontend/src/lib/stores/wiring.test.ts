import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Runtime } from '../api/runtime';
import { app } from './app.svelte';
import { toasts } from './toasts.svelte';
import { wireEvents } from './wiring';

// A runtime whose stream never opens: events are handed in with dispatch.
const rt = new Runtime('t', () => new Promise<Response>(() => {}));
wireEvents(rt);
wireEvents(rt); // a second call must not subscribe twice

function send(name: string, payload: unknown) {
  rt.dispatch({ name, payload });
}

function progress(ingestId: number) {
  return { ingestId, eventId: 1, phase: 'copying', bytesTotal: 1, bytesDone: 0, bytesFinished: 0 };
}

beforeEach(() => {
  vi.useFakeTimers();
  toasts.list.splice(0);
  app.cardPanel = null;
});

describe('events from the program', () => {
  it.each<[string, unknown, string | null, string | null]>([
    [
      'ingest:finished',
      { ingestId: 9, status: 'done', verified: 24, failed: 0 },
      'Backup finished: 24 copies verified',
      'ok',
    ],
    ['ingest:finished', { ingestId: 9, status: 'cancelled', verified: 3, failed: 0 }, 'Backup cancelled', 'warn'],
    [
      'ingest:finished',
      { ingestId: 9, status: 'failed', verified: 3, failed: 5 },
      'Backup finished with 5 failed copies',
      'error',
    ],
    [
      'ingest:finished',
      { ingestId: 9, status: 'failed', verified: 3, failed: 0, waiting: 4 },
      'Backup paused: 4 copies wait for a drive to come back',
      'warn',
    ],
    [
      'ingest:finished',
      { ingestId: 9, status: 'failed', verified: 3, failed: 1, waiting: 4 },
      'Backup finished with 1 failed copy',
      'error',
    ],
    [
      'ingest:cardFree',
      { ingestId: 9, primary: 'Main SSD', primaryId: 1, copiesLeft: 12 },
      'The card can be removed — 12 more copies are being made from Main SSD',
      'ok',
    ],
    [
      'location:connected',
      { label: 'Main SSD', moved: false, rootPath: '/m/A' },
      'Main SSD connected — checking its backups…',
      'ok',
    ],
    [
      'location:connected',
      { label: 'Main SSD', moved: true, rootPath: '/m/B/Brimstow' },
      'Main SSD connected (now at /m/B/Brimstow) — checking its backups…',
      'ok',
    ],
    ['location:disconnected', { label: 'Main SSD' }, 'Main SSD disconnected', 'warn'],
    [
      'location:checked',
      { locationId: 1, discrepancies: null, error: 'drive not responding' },
      'Location check failed: drive not responding',
      'error',
    ],
    [
      'location:checked',
      { locationId: 1, discrepancies: [{}, {}] },
      '2 differences found on a backup drive — review them in Locations',
      'error',
    ],
    ['location:checked', { locationId: 1, discrepancies: [] }, null, null],
    ['data:changed', null, null, null],
    ['card:inserted', { path: '/v/A' }, null, null],
  ])('%s %j raises the data version and toasts %s', (name, payload, text, kind) => {
    const before = app.dataVersion;
    send(name, payload);
    expect(app.dataVersion).toBe(before + 1);
    expect(toasts.list.map((t) => [t.text, t.kind])).toEqual(text ? [[text, kind]] : []);
  });

  it('keeps the running backups from progress, and drops one when it finishes', () => {
    send('ingests:progress', [progress(1), progress(2)]);
    expect([...app.progressByIngest.keys()]).toEqual([1, 2]);
    const before = app.dataVersion;
    send('ingests:progress', [progress(2)]);
    expect(app.dataVersion).toBe(before); // progress reloads nothing
    send('ingest:finished', { ingestId: 2, status: 'done', verified: 1, failed: 0 });
    expect(app.progressByIngest.size).toBe(0);
    send('ingests:progress', null);
    expect(app.progressByIngest.size).toBe(0);
  });

  it('closes the card panel of the removed card only', () => {
    app.cardPanel = { path: '/v/A', name: 'A' };
    send('card:removed', { path: '/v/B' });
    expect(app.cardPanel).toEqual({ path: '/v/A', name: 'A' });
    send('card:removed', { path: '/v/A' });
    expect(app.cardPanel).toBeNull();
  });

  it('toasts go away by themselves: errors after 9 s, others after 5 s', () => {
    send('location:disconnected', { label: 'A' });
    send('location:checked', { locationId: 1, discrepancies: null, error: 'x' });
    vi.advanceTimersByTime(5000);
    expect(toasts.list.map((t) => t.kind)).toEqual(['error']);
    vi.advanceTimersByTime(4000);
    expect(toasts.list).toEqual([]);
  });
});
