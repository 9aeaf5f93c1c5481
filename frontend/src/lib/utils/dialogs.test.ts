import { describe, expect, it } from 'vitest';
import type { DialogRequest } from './dialogs';
import {
  buttonsOf,
  crumbs,
  enterAnswer,
  escapeAnswer,
  inFooterOrder,
  joinPath,
  lastFolder,
  rememberFolder,
  withDialog,
  withoutDialog,
} from './dialogs';

const quit: DialogRequest = {
  id: 1,
  kind: 'question',
  title: 'Backups are still running',
  buttons: ['Keep running', 'Quit'],
  defaultButton: 'Keep running',
  cancelButton: 'Keep running',
};

describe('message dialogs', () => {
  it('Enter and Escape both keep running in the quit question', () => {
    expect(enterAnswer(quit)).toBe('Keep running');
    expect(escapeAnswer(quit)).toBe('Keep running');
  });
  it('shows the default button rightmost', () => {
    expect(inFooterOrder(quit)).toEqual(['Quit', 'Keep running']);
    expect(inFooterOrder({ ...quit, defaultButton: 'Quit' })).toEqual(['Keep running', 'Quit']);
    expect(inFooterOrder({ id: 3, kind: 'info' })).toEqual(['OK']);
  });
  it('a dialog without buttons shows and answers OK', () => {
    const info: DialogRequest = { id: 2, kind: 'info', buttons: null };
    expect(buttonsOf(info)).toEqual(['OK']);
    expect(enterAnswer(info)).toBe('OK');
    expect(escapeAnswer(info)).toBe('OK');
  });
});

describe('the dialog list', () => {
  it('keeps arrival order, adds a dialog once and drops answered ones', () => {
    let items = withDialog([], quit);
    items = withDialog(items, { id: 5, kind: 'info' });
    items = withDialog(items, quit);
    expect(items.map((d) => d.id)).toEqual([1, 5]);
    expect(withoutDialog(items, 1).map((d) => d.id)).toEqual([5]);
  });
});

it.each([
  ['/', 'a', '/a'],
  ['/run/media/u', 'report.json', '/run/media/u/report.json'],
])('joinPath(%s, %s)', (dir, name, want) => expect(joinPath(dir, name)).toBe(want));

describe('the folder dialogs', () => {
  it('the path bar opens the root and each folder on the way down', () => {
    expect(crumbs('/')).toEqual([{ name: '/', path: '/' }]);
    expect(crumbs('/home/ana/Photo shoots')).toEqual([
      { name: '/', path: '/' },
      { name: 'home', path: '/home' },
      { name: 'ana', path: '/home/ana' },
      { name: 'Photo shoots', path: '/home/ana/Photo shoots' },
    ]);
    expect(crumbs('')).toEqual([]);
  });
  it('a save starts where the last one went, and only at an absolute folder', () => {
    const kept = new Map<string, string>();
    const store = {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    };
    expect(lastFolder(store)).toBe('');
    rememberFolder(store, '/home/ana/Reports');
    expect(lastFolder(store)).toBe('/home/ana/Reports');
    rememberFolder(store, 'relative');
    expect(lastFolder(store)).toBe('');
    const broken = {
      getItem: (): string | null => {
        throw new Error('storage disabled');
      },
    };
    expect(lastFolder(broken)).toBe('');
  });
});
