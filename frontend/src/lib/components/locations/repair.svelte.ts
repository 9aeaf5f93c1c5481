// The one repair of copies the page may have under way, shared by the Locations screen and the
// close workflow: the program repairs one set at a time, so the page does too, and both show the
// same progress and the same last outcome of each difference.
import { api, runtime } from '../../api/client';
import type { RepairOutcome, RepairProgress } from '../../api/types';

class RepairState {
  running = $state(false);
  // The newest "repair:progress" of the repair under way; null before the first.
  progress = $state.raw<RepairProgress | null>(null);
  // The last outcome of each difference a repair was asked for, by discrepancy id; replaced whole.
  outcomes = $state.raw<Map<number, RepairOutcome>>(new Map());

  // Repairs the differences; refuses at once while another repair of this page runs.
  async run(ids: number[]): Promise<RepairOutcome[]> {
    if (this.running) throw new Error('copies are already being repaired; wait for that repair to end');
    this.running = true;
    this.progress = null;
    const off = runtime().on('repair:progress', (p) => {
      this.progress = p as RepairProgress;
    });
    try {
      const out = (await api().RepairCopies(ids)) ?? [];
      const next = new Map(this.outcomes);
      for (const o of out) next.set(o.id, o);
      this.outcomes = next;
      return out;
    } finally {
      off();
      this.running = false;
      this.progress = null;
    }
  }

  async cancel(): Promise<void> {
    await api().CancelRepair();
  }
}

export const repairs = new RepairState();
