import { expect, it } from 'vitest';
import { cardCountText } from './format';

it.each([
  [0, '0 cards inserted'],
  [1, '1 card inserted'],
  [3, '3 cards inserted'],
])('cardCountText(%i)', (n, want) => expect(cardCountText(n)).toBe(want));
