// The modal dialogs open now, the newest last: only the newest answers Escape, takes the toasts
// into its own area and leaves the rest of the page inert, so closing a dialog opened over another
// leaves the one below open and working.
const stack = $state<symbol[]>([]);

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

// Whether any modal dialog is open: the page's own toast area then stays empty.
export function anyDialogOpen(): boolean {
  return stack.length > 0;
}
