import { describe, expect, it } from 'vitest';
import type { DialogRequest } from './dialogs';
import { buttonsOf, enterAnswer, escapeAnswer, joinPath, withDialog, withoutDialog } from './dialogs';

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
