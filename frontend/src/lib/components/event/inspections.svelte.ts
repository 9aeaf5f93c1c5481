// The inspections of the inserted cards, all at once after each load of the page. A card keeps what
// its last inspection found until the next one answers, so a reload does not blank every tile; a
// card no longer inserted loses its result; answers of a round a newer one replaced are dropped.
import { errorText } from '../../api/runtime';
import type { CardReport } from '../../api/types';
import type { Inspection } from './eventPage';

export class Inspections {
  byPath = $state.raw<Map<string, Inspection>>(new Map());
  private round = 0;

  run(paths: string[], inspect: (path: string) => Promise<CardReport>): Promise<void> {
    const mine = ++this.round;
    const kept = new Map<string, Inspection>();
    for (const p of paths) kept.set(p, this.byPath.get(p) ?? { state: 'reading' });
    this.byPath = kept;
    return Promise.all(
      paths.map((p) =>
        inspect(p).then(
          (report) => this.answer(mine, p, { state: 'done', report }),
          (e) => this.answer(mine, p, { state: 'failed', error: errorText(e) }),
        ),
      ),
    ).then(() => {});
  }

  // A result found outside a round (the person's "Check"), for a card still shown.
  put(path: string, value: Inspection): void {
    if (!this.byPath.has(path)) return;
    this.byPath = new Map(this.byPath).set(path, value);
  }

  private answer(round: number, path: string, value: Inspection): void {
    if (round !== this.round) return;
    this.put(path, value);
  }
}
