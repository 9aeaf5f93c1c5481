// Texts of the header.

// "1 card inserted", "3 cards inserted".
export function cardCountText(n: number): string {
  return `${n} card${n === 1 ? '' : 's'} inserted`;
}
