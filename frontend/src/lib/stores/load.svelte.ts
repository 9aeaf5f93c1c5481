// Loading a screen's data by the one refresh rule: load when the screen opens and whenever the
// library changes; of several loads under way, only the newest may set what is shown; a failed
// load shows its message and keeps the data that was there.
import { errorText } from '../api/runtime';
import { app } from './app.svelte';

export class Load<T> {
  data = $state.raw<T | undefined>(undefined);
  error = $state('');
  // True until the first load has answered (with data or an error).
  pending = $state(true);
  private serial = 0;

  constructor(private readonly fetcher: () => Promise<T>) {}

  // Starts a load; answers of loads started before it are dropped when they come.
  async run(): Promise<void> {
    const mine = ++this.serial;
    let value: T;
    try {
      value = await this.fetcher();
    } catch (e) {
      if (mine === this.serial) {
        this.error = errorText(e);
        this.pending = false;
      }
      return;
    }
    if (mine !== this.serial) return;
    this.data = value;
    this.error = '';
    this.pending = false;
  }
}

// A load bound to the component that calls this (during its set-up): it runs at once, on every
// change of the library, and whenever state that `fetcher` reads before its first await changes
// (a filter, a chosen event).
export function useLoad<T>(fetcher: () => Promise<T>): Load<T> {
  const load = new Load(fetcher);
  $effect(() => {
    void app.dataVersion;
    void load.run();
  });
  return load;
}
