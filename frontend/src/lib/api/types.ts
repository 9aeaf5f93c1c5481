// The records the program hands over, with the JSON keys it writes. A key marked optional is left
// out by the program when it is empty; a list typed `| null` arrives as null when absent. Each
// record's interface is checked against the program's tables of its fields (records.json, in
// records.test.ts): keys, optional keys and types must agree.

export type EventStatus = 'open' | 'closing' | 'closed';
export type Health = 'ok' | 'busy' | 'problem';

export interface Event {
  id: number;
  name: string;
  date: string;
  status: EventStatus;
  minCopies: number;
  createdAt: string;
  closedAt?: string;
  overrideReason?: string;
  locationIds: number[] | null;
  layout: number;
}

export interface EventListItem extends Event {
  cards: number;
  files: number;
  bytes: number;
  health: Health | string;
  problems: number;
}

export interface LocationStatus {
  online: boolean;
  free: number;
  usable: number;
  total: number;
  reason?: string;
}

export interface Location {
  id: number;
  kind: string;
  label: string;
  volumeUuid: string;
  rootPath: string;
  solidState: boolean;
  checksOff: boolean;
}

export interface LocationView extends Location {
  status: LocationStatus;
  verifiedFiles: number;
  pendingBytes: number;
  failedCopies: number;
  unackedDiscrepancies: number;
  lowSpace: boolean;
  // The other listed locations on the same physical disk; absent when none.
  sameDisk?: number[];
}

export interface LocationOption extends LocationView {
  needBytes: number;
  enough: boolean;
}

export interface Volume {
  path: string;
  name: string;
  uuid: string;
  capacity: number;
  removable: boolean;
  internal: boolean;
  solidState: boolean;
}

export interface ExternalDrive extends Volume {
  free: number;
  total: number;
  inUse: boolean;
}

export interface EventRef {
  id: number;
  name: string;
  status: EventStatus | string;
}

export interface AutoResult {
  locationIds: number[] | null;
  warning?: string;
}

export type CardState = 'new' | 'partial' | 'full' | string;

export interface CardReport {
  eventId: number;
  eventStatus: EventStatus | string;
  volume: Volume;
  isCamera: boolean;
  cardId: number;
  label: string;
  state: CardState;
  files: number;
  bytes: number;
  newFiles: number;
  remainingFiles: number;
  remainingBytes: number;
  otherEvents: EventRef[];
  locations: LocationOption[] | null;
  auto: AutoResult;
  minCopies: number;
  canBackup: boolean;
  reason?: string;
  running: boolean;
  needsOwner: boolean;
  owner: string;
  ownerLocked: boolean;
  // The library's default for reading the card a second time.
  readTwice: boolean;
  // Files the card gave with another hash than its own ASC MHL history lists; left out when none.
  historyProblems?: CardHistoryProblem[];
  // The camera the card's first photos name; left out when none does.
  camera?: Camera;
  // The owner of another card from the same camera body, which `owner` is then filled with; left
  // out when there is none.
  proposedOwner?: CameraOwner;
}

// A file of the card whose hash differed from the card's own ASC MHL history.
export interface CardHistoryProblem {
  path: string;
  detail: string;
}

// A camera body; text is its name as people say it, with the serial's last four characters.
export interface Camera {
  make: string;
  model: string;
  serial: string;
  text: string;
}

// The owner another card from the same camera body has, and in which event.
export interface CameraOwner {
  owner: string;
  eventId: number;
  eventName: string;
  text: string;
}

export type DiscrepancyKind = 'missing' | 'size_mismatch' | 'hash_mismatch' | 'unexpected';

export interface Discrepancy {
  id: number;
  locationId: number;
  locationLabel: string;
  eventId?: number;
  eventName?: string;
  fileId?: number;
  path: string;
  kind: DiscrepancyKind | string;
  detail: string;
  foundAt: string;
  acknowledgedBy?: string;
  acknowledgedAt?: string;
  note?: string;
}

// What re-reading a location's files against the manifests in its card folders found.
export interface ManifestFinding {
  path: string;
  kind:
    | 'missing'
    | 'hash_mismatch'
    | 'unreadable'
    | 'manifest_changed'
    | 'manifest_missing'
    | 'manifest_unreadable'
    | 'manifest_not_in_chain'
    | 'recorded_failed'
    | 'extra'
    | string;
  detail: string;
}

export interface ManifestCheck {
  locationId: number;
  locationLabel: string;
  folders: number;
  generations: number;
  files: number;
  bytes: number;
  // Listed files removed from the drive on purpose, to free space: not looked for.
  removed: number;
  findings: ManifestFinding[];
}

// What a repair did with one discrepancy it was given.
export interface RepairOutcome {
  id: number;
  locationId: number;
  locationLabel: string;
  path: string;
  status: 'repaired' | 'no_source' | 'failed' | 'refused' | 'cancelled' | string;
  source?: string;
  hash?: string;
  error?: string;
}

// How far a repair has come ("repair:progress").
export interface RepairProgress {
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  path: string;
}

export interface DiscrepancyFilter {
  locationId: number;
  eventId: number;
  unackedOnly: boolean;
}

export interface LiveLocation {
  locationId: number;
  label: string;
  busy: number;
}

export interface Progress {
  ingestId: number;
  eventId: number;
  cardId: number;
  cardLabel: string;
  phase: 'starting' | 'waiting' | 'copying' | string;
  queue: number;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesFinished: number;
  bytesTotal: number;
  currentFile: string;
  failed: number;
  rateMBps: number;
  cardMBps: number;
  etaSeconds: number;
  limitedBy: string;
  locations: LiveLocation[] | null;
  // Of a cascade only: the card goes to the primary, the other locations get their copies from it.
  cascade?: CascadeProgress;
}

export interface CascadeTarget {
  locationId: number;
  label: string;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
}

export interface CascadeProgress {
  primaryId: number;
  primary: string;
  cardFree: boolean;
  copiesLeft: number;
  secondaries: CascadeTarget[];
}

export interface CardSummary {
  cardId: number;
  label: string;
  owner?: string;
  files: number;
  bytes: number;
  backedUpFiles: number;
  pendingCopies: number;
  failedCopies: number;
  verifiedAt: Record<string, number>;
  removedAt: Record<string, number>;
  freedFiles: number;
  state: string;
  progress?: Progress;
  lastError?: string;
  // The camera its files name ("Canon EOS R5 · …0123"); left out when not known.
  camera?: string;
}

// A small picture of one of an inserted card's first photos; jpeg in base64.
export interface CardFrame {
  path: string;
  jpeg: string;
}

// One file of a card in an event, for the grid of its pictures.
export interface CardFile {
  fileId: number;
  path: string;
  size: number;
  kind: 'photo' | 'video' | 'other';
  verified: number;
  state: 'failed' | 'copying' | 'backed_up' | 'partial';
}

export interface CloseCard {
  cardId: number;
  label: string;
  files: number;
  bytes: number;
  verifiedAt: Record<string, number>;
  meetsMinFiles: number;
  ok: boolean;
}

export interface CloseSummary {
  eventId: number;
  checkedAt: string;
  duration: string; // as the program words durations: "1.235s", "250ms"
  cards: CloseCard[] | null;
  locations: LocationView[] | null;
  problems: string[];
  allGood: boolean;
  reverified: number;
  summaryHash: string;
}

export interface EventOverview {
  event: Event;
  cards: CardSummary[];
  locations: LocationView[] | null;
  problems: string[];
  health: Health | string;
  lastCheck?: CloseSummary;
}

export interface BackupSpeed {
  cardMBps: number;
  writeMBps: number;
  verifyMBps: number;
  cardBusy: number;
  seconds: number;
}

export interface Backup {
  id: number;
  ingestId: number;
  eventId: number;
  cardId: number;
  cardLabel: string;
  owner?: string;
  volumeName: string;
  volumeUuid: string;
  locationId: number;
  locationLabel: string;
  destDir: string;
  chosenBy: string;
  startedAt: string;
  finishedAt?: string;
  ingestStatus: string;
  status: string;
  running: boolean;
  files: number;
  bytes: number;
  verified: number;
  verifiedBytes: number;
  pending: number;
  failed: number;
  lastError?: string;
  removed: number; // files removed from the location to free space
  removedAt?: string;
  removedBy?: string;
  removedReason?: string;
  removedBytes?: number;
  speed?: BackupSpeed;
  // A cascade's secondary: the location its copies were made from.
  sourceLocationId?: number;
  sourceLabel?: string;
}

/** A head of the audit chain: the seq and hash of one entry. */
export interface AuditHead {
  seq: number;
  hash: string;
}

export interface AuditEntry {
  seq: number;
  ts: string;
  actor: string;
  action: string;
  entity: string;
  payload: string;
  prevHash: string;
  hash: string;
}

export interface AppInfo {
  version: string;
  logPath: string;
  dataDir: string;
  build: number;
  updates: boolean;
}

export interface SpaceCandidate {
  backupId: number;
  ingestId: number;
  eventId: number;
  eventName: string;
  eventDate: string;
  closedAt: string;
  cardLabel: string;
  startedAt: string;
  files: number;
  bytes: number;
  lastCopyFiles: number;
  otherLocations: string[] | null;
  suggested: boolean;
}

export interface SpacePlan {
  locationId: number;
  locationLabel: string;
  status: LocationStatus;
  candidates: SpaceCandidate[];
  suggestedBytes: number;
  openEventBytes: number;
}

export interface RemoveResult {
  backups: number;
  files: number;
  bytes: number;
  lastCopyFiles: number;
  errors: string[];
  // The library failure that stopped the removal part way: the totals are what was removed before it.
  error?: string;
}

export interface DeleteSummary {
  cards: number;
  cardsKept: number;
  backups: number;
  files: number;
  copies: number;
  differences: number;
}

export interface FolderListing {
  path: string;
  parent: string;
  folders: string[] | null;
}

// Payloads of the program's events.
export interface IngestFinished {
  ingestId: number;
  status: 'done' | 'cancelled' | 'failed' | string;
  verified: number;
  failed: number;
  waiting?: number; // a cascade's copies left for drives that went away
}

export interface CardFree {
  ingestId: number;
  primary: string;
  primaryId: number;
  copiesLeft: number;
}

export interface Connected {
  locationId: number;
  label: string;
  moved: boolean;
  checksOff: boolean;
  rootPath: string;
}

// The payload of "deepcheck:progress": how far re-reading a location's copies has come.
export interface DeepCheckProgress {
  locationId: number;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
}

// The payload of "manifests:progress": how far re-reading a location's files against the manifests
// in its card folders has come; the totals are what the manifests list.
export type ManifestProgress = DeepCheckProgress;

export interface LocationChecked {
  locationId: number;
  discrepancies: Discrepancy[] | null;
  error?: string;
}
