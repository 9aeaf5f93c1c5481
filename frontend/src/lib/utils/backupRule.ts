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

export function mayBackUp(report: CardReport | null, choice: BackupChoice): boolean {
  if (!report || !report.canBackup || choice.starting) return false;
  const ids = selectedIds(report, choice);
  if (ids.length === 0) return false;
  if (lacksSpace(report, choice)) return false;
  if (ids.length < report.minCopies && !choice.acceptFewer) return false;
  return !ownerMissing(report, choice.owner);
}
