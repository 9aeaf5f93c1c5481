// Notifications at the bottom right, oldest first. Each removes itself: errors after 9 seconds,
// the others after 5.

export type ToastKind = 'ok' | 'warn' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toasts = $state<{ list: Toast[] }>({ list: [] });

let nextId = 1;

export function toast(text: string, kind: ToastKind = 'ok'): number {
  const id = nextId++;
  toasts.list.push({ id, kind, text });
  setTimeout(() => dismiss(id), kind === 'error' ? 9000 : 5000);
  return id;
}

export function dismiss(id: number): void {
  const i = toasts.list.findIndex((t) => t.id === id);
  if (i >= 0) toasts.list.splice(i, 1);
}
