// The state every screen shares. Each field is observable: a view that reads it updates when it
// changes.
import type { DeepCheckProgress, ManifestProgress, Progress } from '../api/types';

export type Route =
  | { name: 'events' }
  | { name: 'new-event' }
  | { name: 'event'; id: number }
  | { name: 'locations' }
  | { name: 'audit' };

export interface CardPanelTarget {
  path: string;
  name: string;
}

class AppState {
  route = $state<Route>({ name: 'events' });
  // Raised whenever the library or the cards and drives may have changed: screens reload on it.
  dataVersion = $state(0);
  // Replaced whole twice a second while backups run; nothing reloads on it.
  progressByIngest = $state.raw<Map<number, Progress>>(new Map());
  // How far each location's running deep check has come, by location id; replaced whole.
  deepChecks = $state.raw<Map<number, DeepCheckProgress>>(new Map());
  // The same for each location's running verification against its manifests.
  manifestChecks = $state.raw<Map<number, ManifestProgress>>(new Map());
  cardPanel = $state<CardPanelTarget | null>(null);
  // Whether the backing-up panel lists its cards, the same on every event page.
  showCards = $state(false);
  // Whether the program's event stream is open; while it is not, the page may miss changes.
  connected = $state(true);
  // The header's figures, from the newest refresh; the cards inserted are null until the first one,
  // which also takes in the cards that were there when the page opened.
  problemEvents = $state(0);
  unackedDiscrepancies = $state(0);
  insertedCards = $state<number | null>(null);

  go(route: Route): void {
    this.route = route;
  }

  changed(): void {
    this.dataVersion += 1;
  }

  // The running backups of one event.
  progressOf(eventId: number): Progress[] {
    return [...this.progressByIngest.values()].filter((p) => p.eventId === eventId);
  }
}

export const app = new AppState();
