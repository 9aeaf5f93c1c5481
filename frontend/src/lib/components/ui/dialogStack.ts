// The dialogs open now, the newest last: only the newest answers Escape, so closing a dialog
// opened over another leaves the one below open.
const stack: symbol[] = [];

export function openDialog(): symbol {
  const id = Symbol('dialog');
  stack.push(id);
  return id;
}

export function closeDialog(id: symbol): void {
  const i = stack.indexOf(id);
  if (i >= 0) stack.splice(i, 1);
}

export function isTop(id: symbol): boolean {
  return stack[stack.length - 1] === id;
}
