// What the page does when the program reports something: keep the running backups, reload what
// is shown, and tell the person what happened.
import type { Runtime } from '../api/runtime';
import type {
  CardFree,
  Connected,
  DeepCheckProgress,
  IngestFinished,
  LocationChecked,
  ManifestProgress,
  Progress,
  Volume,
} from '../api/types';
import { app } from './app.svelte';
import { toast } from './toasts.svelte';
import { count } from '../utils/format';
import { cardFreeText } from '../components/event/progress';

let wired = false;

// Subscribes once per page load; a second call does nothing.
export function wireEvents(rt: Runtime): void {
  if (wired) return;
  wired = true;
  const bump = () => app.changed();
  rt.on('data:changed', bump);
  rt.on('ingests:progress', (p) => {
    const list = (p as Progress[] | null) ?? [];
    app.progressByIngest = new Map(list.map((x) => [x.ingestId, x]));
  });
  rt.on('deepcheck:progress', (p) => {
    const d = p as DeepCheckProgress;
    app.deepChecks = new Map(app.deepChecks).set(d.locationId, d);
  });
  rt.on('manifests:progress', (p) => {
    const d = p as ManifestProgress;
    app.manifestChecks = new Map(app.manifestChecks).set(d.locationId, d);
  });
  rt.on('ingest:finished', (p) => {
    const f = p as IngestFinished;
    if (app.progressByIngest.has(f.ingestId)) {
      const next = new Map(app.progressByIngest);
      next.delete(f.ingestId);
      app.progressByIngest = next;
    }
    bump();
    if (f.status === 'done') toast(`Backup finished: ${count(f.verified, 'copy', 'copies')} verified`, 'ok');
    else if (f.status === 'cancelled') toast('Backup cancelled', 'warn');
    else if (f.failed === 0 && (f.waiting ?? 0) > 0) {
      toast(`Backup paused: ${count(f.waiting ?? 0, 'copy waits', 'copies wait')} for a drive to come back`, 'warn');
    } else toast(`Backup finished with ${count(f.failed, 'failed copy', 'failed copies')}`, 'error');
  });
  rt.on('ingest:cardFree', (p) => {
    const f = p as CardFree;
    toast(cardFreeText(f.primary, f.copiesLeft), 'ok');
    bump();
  });
  rt.on('card:inserted', bump);
  rt.on('card:removed', (p) => {
    const v = p as Volume;
    if (app.cardPanel && v && app.cardPanel.path === v.path) app.cardPanel = null;
    bump();
  });
  rt.on('location:connected', (p) => {
    const c = p as Connected;
    toast(`${c.label} connected${c.moved ? ` (now at ${c.rootPath})` : ''} — checking its backups…`, 'ok');
    bump();
  });
  rt.on('location:disconnected', (p) => {
    toast(`${(p as Connected).label} disconnected`, 'warn');
    bump();
  });
  rt.on('location:checked', (p) => {
    const c = p as LocationChecked;
    const found = c.discrepancies?.length ?? 0;
    if (c.error) toast(`Location check failed: ${c.error}`, 'error');
    else if (found > 0)
      toast(`${count(found, 'difference')} found on a backup drive — review them in Locations`, 'error');
    bump();
  });
  // Events sent while the stream was down are lost: after it opens again, everything reloads.
  let dropped = false;
  rt.onConnection((connected) => {
    app.connected = connected;
    if (!connected) dropped = true;
    else if (dropped) {
      dropped = false;
      bump();
    }
  });
}
