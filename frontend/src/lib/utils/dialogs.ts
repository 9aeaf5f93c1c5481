// Dialogs the program asks the front end to show when it runs without a window of its own: it
// sends "dialog:open" and waits for AnswerDialog with the chosen button's label or path.

export interface DialogRequest {
  id: number;
  kind: 'info' | 'question' | 'error' | 'folder' | 'save';
  title?: string;
  message?: string;
  buttons?: string[] | null;
  defaultButton?: string;
  cancelButton?: string;
  startFolder?: string;
  fileName?: string;
}

// The buttons shown for a message dialog, in order: "OK" when the program gave none.
export function buttonsOf(d: DialogRequest): string[] {
  return d.buttons && d.buttons.length > 0 ? d.buttons : ['OK'];
}

// The answer for Enter: the default button, else the last one.
export function enterAnswer(d: DialogRequest): string {
  const buttons = buttonsOf(d);
  return d.defaultButton && buttons.includes(d.defaultButton) ? d.defaultButton : buttons[buttons.length - 1];
}

// The buttons in the order a GNOME dialog shows them: the default one (the answer for Enter)
// rightmost, the others before it in the program's order.
export function inFooterOrder(d: DialogRequest): string[] {
  const def = enterAnswer(d);
  return [...buttonsOf(d).filter((b) => b !== def), def];
}

// The answer for Escape or closing: the cancel button, else the default one, else "OK".
export function escapeAnswer(d: DialogRequest): string {
  if (d.cancelButton) return d.cancelButton;
  return enterAnswer(d);
}

// The path of a file name in a folder.
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

// The dialogs waiting to be answered, oldest first: a new one is appended once, and one answered
// here or elsewhere (another tab, "dialog:closed") leaves the list.
export function withDialog(items: DialogRequest[], d: DialogRequest): DialogRequest[] {
  return items.some((x) => x.id === d.id) ? items : [...items, d];
}

export function withoutDialog(items: DialogRequest[], id: number): DialogRequest[] {
  return items.filter((x) => x.id !== id);
}

// The path bar of a folder: the file system's root, then each folder down to this one, each with
// the path it opens.
export function crumbs(path: string): { name: string; path: string }[] {
  if (!path.startsWith('/')) return [];
  const out = [{ name: '/', path: '/' }];
  let at = '';
  for (const part of path.split('/').filter(Boolean)) {
    at += `/${part}`;
    out.push({ name: part, path: at });
  }
  return out;
}

const lastFolderKey = 'quorvel.lastSaveFolder';

// The folder the last file was saved to, where the next save dialog starts; '' before the first.
export function lastFolder(store: Pick<Storage, 'getItem'>): string {
  try {
    const v = store.getItem(lastFolderKey) ?? '';
    return v.startsWith('/') ? v : '';
  } catch {
    return '';
  }
}

export function rememberFolder(store: Pick<Storage, 'setItem'>, path: string): void {
  try {
    store.setItem(lastFolderKey, path);
  } catch {
    // A browser that keeps nothing starts every save dialog at home.
  }
}
