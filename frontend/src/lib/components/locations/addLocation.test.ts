import { describe, expect, it } from 'vitest';
import type { ExternalDrive } from '../../api/types';
import { driveDetail, driveLabel, folderLabel } from './addLocation';

describe('add-location rules', () => {
  it.each([
    ['/media/ann/Work/Smith', 'Work / Smith'],
    ['/media/ann/Work/Smith/', 'Work / Smith'],
    ['/Work', 'Work'],
    ['/', ''],
  ])('labels the folder %s as %j', (path, want) => expect(folderLabel(path)).toBe(want));

  const drive: ExternalDrive = {
    path: '/media/ann/T7',
    name: 'T7',
    uuid: 'u',
    capacity: 2e12,
    removable: true,
    internal: false,
    solidState: false,
    free: 1.2e12,
    total: 2e12,
    inUse: false,
  };

  it('adds a drive under the typed label, else its own name', () => {
    expect(driveLabel(' Main SSD ', drive)).toBe('Main SSD');
    expect(driveLabel('  ', drive)).toBe('T7');
    expect(driveLabel(undefined, drive)).toBe('T7');
  });

  it('calls a drive that is not solid state a Drive', () => {
    expect(driveDetail(drive)).toBe('HDD · 1.2 TB free of 2.0 TB');
    expect(driveDetail({ ...drive, solidState: true })).toMatch(/^SSD · /);
  });
});
