// Whether the card panel may start a backup with what the person chose.
import type { CardReport } from '../api/types';

export interface BackupChoice {
  auto: boolean; // Auto, else "Choose locations"
  selected: number[]; // location ids: Auto's choice in Auto, the ticked ones otherwise
  acceptFewer: boolean; // "Back up anyway" is ticked
  owner: string; // the owner field as typed
  starting: boolean; // a start is under way
}

// The ids a backup would go to.
export function selectedIds(report: CardReport, choice: Pick<BackupChoice, 'auto' | 'selected'>): number[] {
  return choice.auto ? (report.auto.locationIds ?? []) : choice.selected;
}

// A ticked location in "Choose locations" that lacks room.
export function lacksSpace(report: CardReport, choice: Pick<BackupChoice, 'auto' | 'selected'>): boolean {
  if (choice.auto) return false;
  return (report.locations ?? []).some((l) => choice.selected.includes(l.id) && !l.enough);
}

export function ownerMissing(report: CardReport, owner: string): boolean {
  return report.needsOwner && !report.ownerLocked && owner.trim() === '';
}

// What holds the backup back, said beside its button, and the part of the panel to change:
// null when nothing does (or when no backup can be started at all, which the panel says itself).
export interface BackupBlocker {
  text: string;
  field: 'owner' | 'locations' | 'fewer';
}

export function backUpBlocker(report: CardReport | null, choice: BackupChoice): BackupBlocker | null {
  if (!report || !report.canBackup || choice.starting) return null;
  if (ownerMissing(report, choice.owner)) return { text: "Enter the card's owner first", field: 'owner' };
  const ids = selectedIds(report, choice);
  if (ids.length === 0) {
    const text = choice.auto ? 'No connected location can take this card' : 'Choose at least one location';
    return { text, field: 'locations' };
  }
  if (lacksSpace(report, choice))
    return { text: 'A chosen location does not have enough free space', field: 'locations' };
  if (ids.length < report.minCopies && !choice.acceptFewer) {
    return { text: 'Tick “Back up anyway” to make fewer copies than required', field: 'fewer' };
  }
  return null;
}

export function mayBackUp(report: CardReport | null, choice: BackupChoice): boolean {
  if (!report || !report.canBackup || choice.starting) return false;
  return backUpBlocker(report, choice) === null;
}
