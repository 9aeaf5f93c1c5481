import { describe, expect, it } from 'vitest';
import { PageActions } from './actions.svelte';

describe('PageActions', () => {
  it('runs one action at a time and reloads after a success', async () => {
    let reloads = 0;
    const a = new PageActions(() => reloads++);
    let release!: () => void;
    const first = a.run('close', () => new Promise<void>((r) => (release = r)));
    expect(a.running).toBe('close');
    expect(await a.run('eject', async () => {})).toBe(false); // refused while close runs
    release();
    expect(await first).toBe(true);
    expect(a.running).toBeNull();
    expect(reloads).toBe(1);
  });
  it('shows a failure, unless it is one to keep quiet, and does not reload', async () => {
    let reloads = 0;
    const a = new PageActions(() => reloads++);
    expect(await a.run('x', () => Promise.reject(new Error('drive not responding')))).toBe(false);
    expect(a.error).toBe('drive not responding');
    await a.run(
      'y',
      () => Promise.reject(new Error('eject cancelled')),
      (e) => String(e).includes('cancelled'),
    );
    expect(a.error).toBe('');
    expect(reloads).toBe(0);
  });
});
