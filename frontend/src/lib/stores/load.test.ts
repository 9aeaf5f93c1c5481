import { describe, expect, it } from 'vitest';
import { Load } from './load.svelte';

// A fetcher whose answers the test hands out in any order.
function controlled<T>() {
  const waiting: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const fetcher = () => new Promise<T>((resolve, reject) => waiting.push({ resolve, reject }));
  return { fetcher, waiting };
}

describe('Load', () => {
  it('keeps the newest answer when an older load answers last', async () => {
    const c = controlled<string>();
    const load = new Load(c.fetcher);
    const first = load.run();
    const second = load.run();
    c.waiting[1].resolve('new');
    await second;
    c.waiting[0].resolve('old');
    await first;
    expect(load.data).toBe('new');
    expect(load.pending).toBe(false);
  });

  it('shows a failure and keeps the data it had; the next success clears the message', async () => {
    const c = controlled<number>();
    const load = new Load(c.fetcher);
    let run = load.run();
    c.waiting[0].resolve(1);
    await run;
    run = load.run();
    c.waiting[1].reject(new Error('drive not responding'));
    await run;
    expect(load.error).toBe('drive not responding');
    expect(load.data).toBe(1);
    run = load.run();
    c.waiting[2].resolve(2);
    await run;
    expect(load.error).toBe('');
    expect(load.data).toBe(2);
  });

  it('ignores the failure of a load that a newer one replaced', async () => {
    const c = controlled<number>();
    const load = new Load(c.fetcher);
    const first = load.run();
    const second = load.run();
    c.waiting[1].resolve(5);
    await second;
    c.waiting[0].reject(new Error('late'));
    await first;
    expect(load.error).toBe('');
    expect(load.data).toBe(5);
  });
});
