// Which inserted card opens the card panel by itself. Cards that were there when the window opened
// never do; a card inserted later does, once; a card taken out and put back is new again.
import type { Volume } from '../api/types';

export interface SeenState {
  seen: Set<string>;
  primed: boolean; // the first refresh has been taken in
}

export function newSeenState(): SeenState {
  return { seen: new Set(), primed: false };
}

// The card a panel may open for after a refresh that found `cards` (in the program's order), or
// null. Updates the state; `panelOpen` is whether a card panel is showing already.
export function cardToOpen(state: SeenState, cards: Volume[], panelOpen: boolean): Volume | null {
  const present = new Set(cards.map((c) => c.path));
  for (const p of [...state.seen]) if (!present.has(p)) state.seen.delete(p);
  if (!state.primed) {
    state.primed = true;
    for (const c of cards) state.seen.add(c.path);
    return null;
  }
  if (panelOpen) return null;
  return cards.find((c) => !state.seen.has(c.path)) ?? null;
}

// The name a card's panel shows: the last element of its path, else its volume name.
export function cardName(card: Volume): string {
  const last = card.path.replace(/\/+$/, '').split('/').pop() ?? '';
  return last || card.name;
}
