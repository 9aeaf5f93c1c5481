// Searching names the way people type them: case and accents do not matter ("cafe" finds "Café").

export function fold(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}

export function matches(name: string, query: string): boolean {
  return fold(name).includes(fold(query));
}
