// One typed function per operation of the program: screens call these, never an operation by its
// name. The arguments are the operation's, in its order; the result is what the program answers.
import type { Runtime } from './runtime';
import type {
  AppInfo,
  AuditEntry,
  AuditHead,
  Backup,
  CardFile,
  CardFrame,
  CardReport,
  CloseSummary,
  DeleteSummary,
  Discrepancy,
  DiscrepancyFilter,
  Event,
  EventListItem,
  EventOverview,
  ExternalDrive,
  FolderListing,
  Location,
  LocationView,
  ManifestCheck,
  RemoveResult,
  RepairOutcome,
  SpacePlan,
  Volume,
} from './types';

export function makeApi(rt: Runtime) {
  return {
    // Events.
    ListEvents: () => rt.call<EventListItem[] | null>('ListEvents'),
    GetEventOverview: (eventId: number) => rt.call<EventOverview>('GetEventOverview', eventId),
    CreateEvent: (name: string, date: string, minCopies: number, locationIds: number[]) =>
      rt.call<Event>('CreateEvent', name, date, minCopies, locationIds),
    AddEventLocation: (eventId: number, locationId: number) => rt.call<null>('AddEventLocation', eventId, locationId),
    // Locations.
    ListLocations: () => rt.call<LocationView[] | null>('ListLocations'),
    ChooseFolder: () => rt.call<string>('ChooseFolder'),
    AddDriveLocation: (label: string, folder: string, checksOff: boolean) =>
      rt.call<Location>('AddDriveLocation', label, folder, checksOff),
    ExternalDrives: () => rt.call<ExternalDrive[] | null>('ExternalDrives'),
    UseDrive: (path: string, label: string) => rt.call<Location>('UseDrive', path, label),
    CheckLocation: (locationId: number) => rt.call<Discrepancy[] | null>('CheckLocation', locationId),
    DeepCheckLocation: (locationId: number) => rt.call<Discrepancy[] | null>('DeepCheckLocation', locationId),
    CancelDeepCheck: (locationId: number) => rt.call<null>('CancelDeepCheck', locationId),
    VerifyManifests: (locationId: number) => rt.call<ManifestCheck>('VerifyManifests', locationId),
    CancelVerifyManifests: (locationId: number) => rt.call<null>('CancelVerifyManifests', locationId),
    ListDiscrepancies: (filter: DiscrepancyFilter) => rt.call<Discrepancy[] | null>('ListDiscrepancies', filter),
    AcknowledgeDiscrepancies: (ids: number[], note: string) => rt.call<number>('AcknowledgeDiscrepancies', ids, note),
    AcknowledgeDiscrepancy: (id: number, note: string) => rt.call<null>('AcknowledgeDiscrepancy', id, note),
    RepairCopies: (ids: number[]) => rt.call<RepairOutcome[]>('RepairCopies', ids),
    CancelRepair: () => rt.call<null>('CancelRepair'),
    RecordFailedCopies: (eventId: number) => rt.call<Discrepancy[]>('RecordFailedCopies', eventId),
    // Cards and backups.
    MountedCards: () => rt.call<Volume[] | null>('MountedCards'),
    InspectCard: (eventId: number, path: string) => rt.call<CardReport>('InspectCard', eventId, path),
    // readTwice left out: the library's default holds. cascade: the card to the fastest location
    // alone, the others' copies made from it.
    StartBackup: (
      eventId: number,
      path: string,
      auto: boolean,
      locationIds: number[],
      acceptFewer: boolean,
      owner: string,
      readTwice?: boolean,
      cascade?: boolean,
    ) =>
      cascade
        ? rt.call<number>('StartBackup', eventId, path, auto, locationIds, acceptFewer, owner, readTwice ?? null, true)
        : readTwice === undefined
          ? rt.call<number>('StartBackup', eventId, path, auto, locationIds, acceptFewer, owner)
          : rt.call<number>('StartBackup', eventId, path, auto, locationIds, acceptFewer, owner, readTwice),
    CancelBackup: (ingestId: number) => rt.call<null>('CancelBackup', ingestId),
    EjectCard: (path: string) => rt.call<null>('EjectCard', path),
    ListOwners: () => rt.call<string[] | null>('ListOwners'),
    CardFiles: (eventId: number, cardId: number) => rt.call<CardFile[]>('CardFiles', eventId, cardId),
    CardFrames: (path: string) => rt.call<CardFrame[]>('CardFrames', path),
    ListBackups: (eventId: number) => rt.call<Backup[] | null>('ListBackups', eventId),
    // Closing.
    RequestClose: (eventId: number) => rt.call<null>('RequestClose', eventId),
    CancelClose: (eventId: number) => rt.call<null>('CancelClose', eventId),
    FinalCheck: (eventId: number) => rt.call<CloseSummary | null>('FinalCheck', eventId),
    ConfirmClose: (eventId: number, withProblems: boolean, reason: string) =>
      rt.call<null>('ConfirmClose', eventId, withProblems, reason),
    // The audit log.
    AuditLog: (entity: string, limit: number) => rt.call<AuditEntry[] | null>('AuditLog', entity, limit),
    VerifyAudit: () => rt.call<string>('VerifyAudit'),
    // The break Verify reports, acknowledged in the log with a note; the head the chain lost.
    AcknowledgeAuditBreak: (note: string) => rt.call<AuditHead>('AcknowledgeAuditBreak', note),
    // Maintenance.
    SpacePlan: (locationId: number) => rt.call<SpacePlan>('SpacePlan', locationId),
    RemoveBackups: (locationId: number, backupIds: number[], note: string, confirm: boolean) =>
      rt.call<RemoveResult>('RemoveBackups', locationId, backupIds, note, confirm),
    EventDeleteSummary: (eventId: number) => rt.call<DeleteSummary>('EventDeleteSummary', eventId),
    DeleteEvent: (eventId: number, reason: string) => rt.call<DeleteSummary>('DeleteEvent', eventId, reason),
    SetCardOwner: (eventId: number, cardId: number, owner: string) =>
      rt.call<null>('SetCardOwner', eventId, cardId, owner),
    ExportReport: (eventId: number, format: string) => rt.call<string>('ExportReport', eventId, format),
    // The application.
    AppInfo: () => rt.call<AppInfo>('AppInfo'),
    ShowLog: () => rt.call<null>('ShowLog'),
    Actor: () => rt.call<string>('Actor'),
    // Dialogs the program shows through the page when it has no window.
    AnswerDialog: (id: number, answer: string) => rt.call<null>('AnswerDialog', id, answer),
    ListFolder: (path: string) => rt.call<FolderListing>('ListFolder', path),
  };
}

export type Api = ReturnType<typeof makeApi>;
