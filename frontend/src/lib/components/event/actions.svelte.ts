// The event page runs its actions one at a time: while one runs, the buttons of the others are
// disabled; a failed action shows its message in the page's banner, a successful one reloads the
// page.
import { errorText } from '../../api/runtime';

export class PageActions {
  // The name of the action under way, or null.
  running = $state<string | null>(null);
  // The message of the last failed action, until the next action starts.
  error = $state('');

  constructor(private readonly reload: () => void) {}

  get busy(): boolean {
    return this.running !== null;
  }

  // Runs fn unless another action runs; true when it succeeded. `silent` decides which errors are
  // no failure to show (an eject the person called off).
  async run(name: string, fn: () => Promise<unknown>, silent?: (e: unknown) => boolean): Promise<boolean> {
    if (this.running !== null) return false;
    this.running = name;
    this.error = '';
    try {
      await fn();
    } catch (e) {
      if (!silent?.(e)) this.error = errorText(e);
      return false;
    } finally {
      this.running = null;
    }
    this.reload();
    return true;
  }
}
