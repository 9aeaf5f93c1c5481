// The rules of the add-location dialog that do not need a page.
import type { ExternalDrive } from '../../api/types';
import { formatBytes } from '../../utils/format';

// A label for a chosen folder: its last two path elements, which usually name the drive or project
// and the folder itself ("/media/ann/Work/Smith" gives "Work / Smith").
export function folderLabel(path: string): string {
  return path
    .split('/')
    .filter((p) => p !== '')
    .slice(-2)
    .join(' / ');
}

// "SSD · 412 GB free of 1.0 TB"
export function driveDetail(d: ExternalDrive): string {
  return `${d.solidState ? 'SSD' : 'HDD'} · ${formatBytes(d.free)} free of ${formatBytes(d.total)}`;
}

// The label a whole drive is added under: what the person typed, else the drive's own name.
export function driveLabel(typed: string | undefined, d: ExternalDrive): string {
  return typed?.trim() || d.name;
}

export function addedText(label: string): string {
  return `Location "${label}" added`;
}
