// The exact bytes the front end receives for each record: every field set, and every field at its
// zero value (where the left-out and null keys show). A key renamed, moved, dropped or written in
// another form changes these texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit.h"
#include "backup/backup.h"
#include "backup/events/events.h"
#include "base/json.h"
#include "location/location.h"

namespace backup {
namespace {

location::Location FullLocation() {
  return {.ID = 4,
          .Kind = "drive",
          .Label = "Shuttle",
          .VolumeUUID = "U-1",
          .RootPath = "/media/shuttle",
          .SolidState = true,
          .ChecksOff = true,
          .Library = "never sent",
          .AcceptLegacy = true};
}

location::Status FullStatus() { return {.Online = true, .Free = 100, .Usable = 90, .Total = 200, .Reason = "r"}; }

Event FullEvent() {
  return {.ID = 7,
          .Name = "Smith Wedding",
          .Date = "2026-05-01",
          .Status = "closed",
          .MinCopies = 2,
          .CreatedAt = "c",
          .ClosedAt = "d",
          .OverrideReason = "o",
          .LocationIDs = std::vector<int64_t>{3, 1},
          .Layout = 1};
}

LocationView FullView() {
  return {.Location = FullLocation(),
          .Status = FullStatus(),
          .VerifiedFiles = 5,
          .PendingBytes = 6,
          .FailedCopies = 7,
          .Unacked = 8,
          .LowSpace = true,
          .Disk = "never sent",
          .SameDisk = {9}};
}

Progress FullProgress() {
  return {.IngestID = 1,
          .EventID = 2,
          .CardID = 3,
          .CardLabel = "EOS",
          .Phase = "cascading",
          .Queue = 4,
          .FilesDone = 5,
          .FilesTotal = 6,
          .BytesDone = 7,
          .BytesFinished = 8,
          .BytesTotal = 9,
          .CurrentFile = "DCIM/A.CR3",
          .Failed = 10,
          .RateMBps = 1.5,
          .CardMBps = 2.25,
          .EtaSeconds = 3.5,
          .LimitedBy = "card",
          .Locations = {{.LocationID = 4, .Label = "A", .Busy = 0.5}},
          .Cascade = CascadeProgress{
              .PrimaryID = 4,
              .Primary = "A",
              .CardFree = true,
              .CopiesLeft = 2,
              .Secondaries = {
                  {.LocationID = 5, .Label = "B", .FilesDone = 1, .FilesTotal = 2, .BytesDone = 3, .BytesTotal = 4}}}};
}

CloseSummary FullClose() {
  return {.EventID = 7,
          .CheckedAt = "t",
          .Duration = "4.25s",
          .Cards = std::vector<CloseCard>{{.CardID = 1,
                                           .Label = "EOS",
                                           .Files = 2,
                                           .Bytes = 3,
                                           .VerifiedAt = {{10, 2}, {9, 1}},
                                           .MeetsMinFiles = 2,
                                           .OK = true}},
          .Locations = std::vector<LocationView>{FullView()},
          .Problems = {"p"},
          .AllGood = true,
          .Reverified = 4,
          .SummaryHash = "h"};
}

Backup FullBackup() {
  return {.ID = 1,
          .IngestID = 2,
          .EventID = 3,
          .CardID = 4,
          .CardLabel = "EOS",
          .Owner = "Anna",
          .VolumeName = "V",
          .VolumeUUID = "VU",
          .LocationID = 5,
          .LocationLabel = "A",
          .DestDir = "/a/b",
          .ChosenBy = "auto",
          .StartedAt = "s",
          .FinishedAt = "f",
          .IngestStatus = "done",
          .Status = "removed",
          .Running = true,
          .Files = 6,
          .Bytes = 7,
          .Verified = 8,
          .VerifiedBytes = 9,
          .Pending = 10,
          .Failed = 11,
          .LastError = "e",
          .Removed = 12,
          .RemovedAt = "ra",
          .RemovedBy = "rb",
          .RemovedReason = "rr",
          .RemovedBytes = 13,
          .Speed = BackupSpeed{.CardMBps = 1.5, .WriteMBps = 2, .VerifyMBps = 3, .CardBusy = 0.25, .Seconds = 4},
          .SourceLocationID = 14,
          .SourceLabel = ""};
}

CardReport FullReport() {
  return {.EventID = 7,
          .EventStatus = "open",
          .Volume = {.Path = "/media/c",
                     .Name = "EOS",
                     .UUID = "CU",
                     .Capacity = 64,
                     .Removable = true,
                     .Internal = false,
                     .SolidState = true},
          .IsCamera = true,
          .CardID = 1,
          .Label = "EOS",
          .State = "partial",
          .Files = 2,
          .Bytes = 3,
          .NewFiles = 4,
          .RemainingFiles = 5,
          .RemainingBytes = 6,
          .OtherEvents = {{.ID = 8, .Name = "Other", .Status = "closed"}},
          .Locations = std::vector<LocationOption>{{.View = FullView(), .NeedBytes = 7, .Enough = true}},
          .Auto = {.LocationIDs = {4}, .Warning = "w"},
          .MinCopies = 2,
          .CanBackup = true,
          .Reason = "r",
          .Running = true,
          .NeedsOwner = true,
          .Owner = "Anna",
          .OwnerLocked = true,
          .ReadTwice = true,
          .HistoryProblems = {{.CardID = 1, .CardLabel = "never sent", .Path = "DCIM/A.CR3", .Detail = "d"}},
          .Camera = {.Make = "Canon", .Model = "Canon EOS R5", .Serial = "990123"},
          .ProposedOwner = CameraOwner{.Owner = "Anna", .EventID = 8, .EventName = "Other", .Text = "t"}};
}

struct Case {
  std::string name;
  base::Json value;
  std::string want;
};

// Both forms of every record the service hands over.
std::vector<Case> Cases() {
  const CardSummary summary{.CardID = 1,
                            .Label = "EOS",
                            .Owner = "Anna",
                            .Files = 2,
                            .Bytes = 3,
                            .BackedUpFiles = 4,
                            .PendingCopies = 5,
                            .FailedCopies = 6,
                            .VerifiedAt = {{10, 1}, {9, 2}},
                            .RemovedAt = {{3, 1}},
                            .FreedFiles = 7,
                            .State = "copying",
                            .Progress = FullProgress(),
                            .LastError = "e",
                            .Camera = "Canon EOS R5"};
  return {
      {"Event", ToJson(FullEvent()),
       R"({"id":7,"name":"Smith Wedding","date":"2026-05-01","status":"closed","minCopies":2,"createdAt":"c","closedAt":"d","overrideReason":"o","locationIds":[3,1],"layout":1})"},
      {"Event{}", ToJson(Event{}),
       R"({"id":0,"name":"","date":"","status":"","minCopies":0,"createdAt":"","locationIds":null,"layout":2})"},
      {"LocationView", ToJson(FullView()),
       R"({"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9]})"},
      {"LocationView{}", ToJson(LocationView{}),
       R"({"id":0,"kind":"","label":"","volumeUuid":"","rootPath":"","solidState":false,"checksOff":false,"status":{"online":false,"free":0,"usable":0,"total":0},"verifiedFiles":0,"pendingBytes":0,"failedCopies":0,"unackedDiscrepancies":0,"lowSpace":false})"},
      {"[LocationView]", ToJson(std::vector<LocationView>{FullView()}),
       R"([{"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9]}])"},
      {"[LocationView]{}", ToJson(std::vector<LocationView>{}), R"(null)"},
      {"Connected",
       ToJson(Connected{.LocationID = 1, .Label = "A", .Moved = true, .ChecksOff = true, .RootPath = "/a"}),
       R"({"locationId":1,"label":"A","moved":true,"checksOff":true,"rootPath":"/a"})"},
      {"[Connected]{}", ToJson(std::vector<Connected>{}), R"(null)"},
      {"Discrepancy",
       ToJson(Discrepancy{.ID = 1,
                          .LocationID = 2,
                          .LocationLabel = "A",
                          .EventID = 3,
                          .EventName = "E",
                          .FileID = 4,
                          .Path = "/a/b",
                          .Kind = "missing",
                          .Detail = "d",
                          .FoundAt = "f",
                          .AcknowledgedBy = "ab",
                          .AcknowledgedAt = "aa",
                          .Note = "n"}),
       R"({"id":1,"locationId":2,"locationLabel":"A","eventId":3,"eventName":"E","fileId":4,"path":"/a/b","kind":"missing","detail":"d","foundAt":"f","acknowledgedBy":"ab","acknowledgedAt":"aa","note":"n"})"},
      {"Discrepancy{}", ToJson(Discrepancy{}),
       R"({"id":0,"locationId":0,"locationLabel":"","path":"","kind":"","detail":"","foundAt":""})"},
      {"[Discrepancy]{}", ToJson(std::vector<Discrepancy>{}), R"([])"},
      {"ManifestCheck",
       ToJson(ManifestCheck{.LocationID = 1,
                            .LocationLabel = "A",
                            .Folders = 2,
                            .Generations = 3,
                            .Files = 4,
                            .Bytes = 5,
                            .Removed = 6,
                            .Findings = {{.Path = "/a", .Kind = "extra", .Detail = "d"}}}),
       R"({"locationId":1,"locationLabel":"A","folders":2,"generations":3,"files":4,"bytes":5,"removed":6,"findings":[{"path":"/a","kind":"extra","detail":"d"}]})"},
      {"ManifestCheck{}", ToJson(ManifestCheck{}),
       R"({"locationId":0,"locationLabel":"","folders":0,"generations":0,"files":0,"bytes":0,"removed":0,"findings":[]})"},
      {"RepairOutcome",
       ToJson(RepairOutcome{.ID = 1,
                            .LocationID = 2,
                            .LocationLabel = "A",
                            .Path = "/a",
                            .Status = "repaired",
                            .Source = "B",
                            .Hash = "h",
                            .Error = "e"}),
       R"({"id":1,"locationId":2,"locationLabel":"A","path":"/a","status":"repaired","source":"B","hash":"h","error":"e"})"},
      {"RepairOutcome{}", ToJson(RepairOutcome{}),
       R"({"id":0,"locationId":0,"locationLabel":"","path":"","status":""})"},
      {"[RepairOutcome]{}", ToJson(std::vector<RepairOutcome>{}), R"([])"},
      {"SpacePlan",
       ToJson(SpacePlan{.LocationID = 1,
                        .LocationLabel = "A",
                        .Status = FullStatus(),
                        .Candidates = {{.BackupID = 1,
                                        .IngestID = 2,
                                        .EventID = 3,
                                        .EventName = "E",
                                        .EventDate = "d",
                                        .ClosedAt = "c",
                                        .CardLabel = "EOS",
                                        .StartedAt = "s",
                                        .Files = 4,
                                        .Bytes = 5,
                                        .LastCopyFiles = 6,
                                        .OtherLocations = {"B"},
                                        .Suggested = true},
                                       {}},
                        .SuggestedBytes = 2,
                        .OpenEventBytes = 3}),
       R"({"locationId":1,"locationLabel":"A","status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"candidates":[{"backupId":1,"ingestId":2,"eventId":3,"eventName":"E","eventDate":"d","closedAt":"c","cardLabel":"EOS","startedAt":"s","files":4,"bytes":5,"lastCopyFiles":6,"otherLocations":["B"],"suggested":true},{"backupId":0,"ingestId":0,"eventId":0,"eventName":"","eventDate":"","closedAt":"","cardLabel":"","startedAt":"","files":0,"bytes":0,"lastCopyFiles":0,"otherLocations":null,"suggested":false}],"suggestedBytes":2,"openEventBytes":3})"},
      {"SpacePlan{}", ToJson(SpacePlan{}),
       R"({"locationId":0,"locationLabel":"","status":{"online":false,"free":0,"usable":0,"total":0},"candidates":[],"suggestedBytes":0,"openEventBytes":0})"},
      {"RemoveResult",
       ToJson(RemoveResult{.Backups = 1, .Files = 2, .Bytes = 3, .LastCopyFiles = 4, .Errors = {"x"}, .Error = "e"}),
       R"({"backups":1,"files":2,"bytes":3,"lastCopyFiles":4,"errors":["x"],"error":"e"})"},
      {"RemoveResult{}", ToJson(RemoveResult{}), R"({"backups":0,"files":0,"bytes":0,"lastCopyFiles":0,"errors":[]})"},
      {"LocationOption", ToJson(LocationOption{.View = FullView(), .NeedBytes = 1, .Enough = true}),
       R"({"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9],"needBytes":1,"enough":true})"},
      {"CardFrame", ToJson(CardFrame{.Path = "DCIM/A.JPG", .Jpeg = std::string("\xff\xd8\xff\x00\x01", 5)}),
       R"({"path":"DCIM/A.JPG","jpeg":"/9j/AAE="})"},
      {"[CardFrame]", ToJson(std::vector<CardFrame>{{}, {.Path = "p", .Jpeg = "ab"}}),
       R"([{"path":"","jpeg":""},{"path":"p","jpeg":"YWI="}])"},
      {"CardFile",
       ToJson(CardFile{.FileID = 1, .Path = "p", .Size = 2, .Kind = "photo", .Verified = 3, .State = "partial"}),
       R"({"fileId":1,"path":"p","size":2,"kind":"photo","verified":3,"state":"partial"})"},
      {"[CardFile]{}", ToJson(std::vector<CardFile>{}), R"([])"},
      {"CardReport", ToJson(FullReport()),
       R"({"eventId":7,"eventStatus":"open","volume":{"path":"/media/c","name":"EOS","uuid":"CU","capacity":64,"removable":true,"internal":false,"solidState":true},"isCamera":true,"cardId":1,"label":"EOS","state":"partial","files":2,"bytes":3,"newFiles":4,"remainingFiles":5,"remainingBytes":6,"otherEvents":[{"id":8,"name":"Other","status":"closed"}],"locations":[{"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9],"needBytes":7,"enough":true}],"auto":{"locationIds":[4],"warning":"w"},"minCopies":2,"canBackup":true,"reason":"r","running":true,"needsOwner":true,"owner":"Anna","ownerLocked":true,"readTwice":true,"historyProblems":[{"path":"DCIM/A.CR3","detail":"d"}],"camera":{"make":"Canon","model":"Canon EOS R5","serial":"990123","text":"Canon EOS R5 · …0123"},"proposedOwner":{"owner":"Anna","eventId":8,"eventName":"Other","text":"t"}})"},
      {"CardReport{}", ToJson(CardReport{}),
       R"({"eventId":0,"eventStatus":"","volume":{"path":"","name":"","uuid":"","capacity":0,"removable":false,"internal":false,"solidState":false},"isCamera":false,"cardId":0,"label":"","state":"","files":0,"bytes":0,"newFiles":0,"remainingFiles":0,"remainingBytes":0,"otherEvents":[],"locations":null,"auto":{"locationIds":null},"minCopies":0,"canBackup":false,"running":false,"needsOwner":false,"owner":"","ownerLocked":false,"readTwice":false})"},
      {"CardReport, no locations to offer",
       ToJson(CardReport{.Locations = std::vector<LocationOption>{}, .Camera = {.Serial = "1"}}),
       R"({"eventId":0,"eventStatus":"","volume":{"path":"","name":"","uuid":"","capacity":0,"removable":false,"internal":false,"solidState":false},"isCamera":false,"cardId":0,"label":"","state":"","files":0,"bytes":0,"newFiles":0,"remainingFiles":0,"remainingBytes":0,"otherEvents":[],"locations":[],"auto":{"locationIds":null},"minCopies":0,"canBackup":false,"running":false,"needsOwner":false,"owner":"","ownerLocked":false,"readTwice":false,"camera":{"make":"","model":"","serial":"1","text":"serial 1"}})"},
      {"Progress", ToJson(FullProgress()),
       R"({"ingestId":1,"eventId":2,"cardId":3,"cardLabel":"EOS","phase":"cascading","queue":4,"filesDone":5,"filesTotal":6,"bytesDone":7,"bytesFinished":8,"bytesTotal":9,"currentFile":"DCIM/A.CR3","failed":10,"rateMBps":1.5,"cardMBps":2.25,"etaSeconds":3.5,"limitedBy":"card","locations":[{"locationId":4,"label":"A","busy":0.5}],"cascade":{"primaryId":4,"primary":"A","cardFree":true,"copiesLeft":2,"secondaries":[{"locationId":5,"label":"B","filesDone":1,"filesTotal":2,"bytesDone":3,"bytesTotal":4}]}})"},
      {"Progress{}", ToJson(Progress{}),
       R"({"ingestId":0,"eventId":0,"cardId":0,"cardLabel":"","phase":"","queue":0,"filesDone":0,"filesTotal":0,"bytesDone":0,"bytesFinished":0,"bytesTotal":0,"currentFile":"","failed":0,"rateMBps":0,"cardMBps":0,"etaSeconds":-1,"limitedBy":"","locations":null})"},
      {"[Progress]{}", ToJson(std::vector<Progress>{}), R"([])"},
      {"CardSummary", ToJson(summary),
       R"({"cardId":1,"label":"EOS","owner":"Anna","files":2,"bytes":3,"backedUpFiles":4,"pendingCopies":5,"failedCopies":6,"verifiedAt":{"10":1,"9":2},"removedAt":{"3":1},"freedFiles":7,"state":"copying","progress":{"ingestId":1,"eventId":2,"cardId":3,"cardLabel":"EOS","phase":"cascading","queue":4,"filesDone":5,"filesTotal":6,"bytesDone":7,"bytesFinished":8,"bytesTotal":9,"currentFile":"DCIM/A.CR3","failed":10,"rateMBps":1.5,"cardMBps":2.25,"etaSeconds":3.5,"limitedBy":"card","locations":[{"locationId":4,"label":"A","busy":0.5}],"cascade":{"primaryId":4,"primary":"A","cardFree":true,"copiesLeft":2,"secondaries":[{"locationId":5,"label":"B","filesDone":1,"filesTotal":2,"bytesDone":3,"bytesTotal":4}]}},"lastError":"e","camera":"Canon EOS R5"})"},
      {"CardSummary{}", ToJson(CardSummary{}),
       R"({"cardId":0,"label":"","files":0,"bytes":0,"backedUpFiles":0,"pendingCopies":0,"failedCopies":0,"verifiedAt":{},"removedAt":{},"freedFiles":0,"state":""})"},
      {"CloseSummary", ToJson(FullClose()),
       R"({"eventId":7,"checkedAt":"t","duration":"4.25s","cards":[{"cardId":1,"label":"EOS","files":2,"bytes":3,"verifiedAt":{"10":2,"9":1},"meetsMinFiles":2,"ok":true}],"locations":[{"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9]}],"problems":["p"],"allGood":true,"reverified":4,"summaryHash":"h"})"},
      {"CloseSummary{}", ToJson(CloseSummary{}),
       R"({"eventId":0,"checkedAt":"","duration":"","cards":null,"locations":null,"problems":[],"allGood":false,"reverified":0,"summaryHash":""})"},
      {"CloseSummary, no locations listed",
       ToJson(CloseSummary{.Cards = std::vector<CloseCard>{}, .Locations = std::vector<LocationView>{}}),
       R"({"eventId":0,"checkedAt":"","duration":"","cards":[],"locations":null,"problems":[],"allGood":false,"reverified":0,"summaryHash":""})"},
      {"EventOverview",
       ToJson(EventOverview{.Event = FullEvent(),
                            .Cards = {summary},
                            .Locations = {FullView()},
                            .Problems = {"p"},
                            .Health = "problem",
                            .LastCheck = FullClose()}),
       R"({"event":{"id":7,"name":"Smith Wedding","date":"2026-05-01","status":"closed","minCopies":2,"createdAt":"c","closedAt":"d","overrideReason":"o","locationIds":[3,1],"layout":1},"cards":[{"cardId":1,"label":"EOS","owner":"Anna","files":2,"bytes":3,"backedUpFiles":4,"pendingCopies":5,"failedCopies":6,"verifiedAt":{"10":1,"9":2},"removedAt":{"3":1},"freedFiles":7,"state":"copying","progress":{"ingestId":1,"eventId":2,"cardId":3,"cardLabel":"EOS","phase":"cascading","queue":4,"filesDone":5,"filesTotal":6,"bytesDone":7,"bytesFinished":8,"bytesTotal":9,"currentFile":"DCIM/A.CR3","failed":10,"rateMBps":1.5,"cardMBps":2.25,"etaSeconds":3.5,"limitedBy":"card","locations":[{"locationId":4,"label":"A","busy":0.5}],"cascade":{"primaryId":4,"primary":"A","cardFree":true,"copiesLeft":2,"secondaries":[{"locationId":5,"label":"B","filesDone":1,"filesTotal":2,"bytesDone":3,"bytesTotal":4}]}},"lastError":"e","camera":"Canon EOS R5"}],"locations":[{"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9]}],"problems":["p"],"health":"problem","lastCheck":{"eventId":7,"checkedAt":"t","duration":"4.25s","cards":[{"cardId":1,"label":"EOS","files":2,"bytes":3,"verifiedAt":{"10":2,"9":1},"meetsMinFiles":2,"ok":true}],"locations":[{"id":4,"kind":"drive","label":"Shuttle","volumeUuid":"U-1","rootPath":"/media/shuttle","solidState":true,"checksOff":true,"status":{"online":true,"free":100,"usable":90,"total":200,"reason":"r"},"verifiedFiles":5,"pendingBytes":6,"failedCopies":7,"unackedDiscrepancies":8,"lowSpace":true,"sameDisk":[9]}],"problems":["p"],"allGood":true,"reverified":4,"summaryHash":"h"}})"},
      {"EventOverview{}", ToJson(EventOverview{}),
       R"({"event":{"id":0,"name":"","date":"","status":"","minCopies":0,"createdAt":"","locationIds":null,"layout":2},"cards":[],"locations":null,"problems":[],"health":""})"},
      {"[EventListItem]",
       ToJson(std::vector<EventListItem>{
           {.Event = FullEvent(), .Cards = 1, .Files = 2, .Bytes = 3, .Health = "ok", .Problems = 4}, {}}),
       R"([{"id":7,"name":"Smith Wedding","date":"2026-05-01","status":"closed","minCopies":2,"createdAt":"c","closedAt":"d","overrideReason":"o","locationIds":[3,1],"layout":1,"cards":1,"files":2,"bytes":3,"health":"ok","problems":4},{"id":0,"name":"","date":"","status":"","minCopies":0,"createdAt":"","locationIds":null,"layout":2,"cards":0,"files":0,"bytes":0,"health":"","problems":0}])"},
      {"[EventListItem]{}", ToJson(std::vector<EventListItem>{}), R"([])"},
      {"[Backup]", ToJson(std::vector<Backup>{FullBackup(), {}}),
       R"([{"id":1,"ingestId":2,"eventId":3,"cardId":4,"cardLabel":"EOS","owner":"Anna","volumeName":"V","volumeUuid":"VU","locationId":5,"locationLabel":"A","destDir":"/a/b","chosenBy":"auto","startedAt":"s","finishedAt":"f","ingestStatus":"done","status":"removed","running":true,"files":6,"bytes":7,"verified":8,"verifiedBytes":9,"pending":10,"failed":11,"lastError":"e","removed":12,"removedAt":"ra","removedBy":"rb","removedReason":"rr","removedBytes":13,"speed":{"cardMBps":1.5,"writeMBps":2,"verifyMBps":3,"cardBusy":0.25,"seconds":4},"sourceLocationId":14,"sourceLabel":""},{"id":0,"ingestId":0,"eventId":0,"cardId":0,"cardLabel":"","volumeName":"","volumeUuid":"","locationId":0,"locationLabel":"","destDir":"","chosenBy":"","startedAt":"","ingestStatus":"","status":"","running":false,"files":0,"bytes":0,"verified":0,"verifiedBytes":0,"pending":0,"failed":0,"removed":0}])"},
      {"[Backup]{}", ToJson(std::vector<Backup>{}), R"([])"},
      {"DeleteSummary",
       ToJson(DeleteSummary{.Cards = 1, .CardsKept = 2, .Backups = 3, .Files = 4, .Copies = 5, .Differences = 6}),
       R"({"cards":1,"cardsKept":2,"backups":3,"files":4,"copies":5,"differences":6})"},
      {"ReportFile",
       ToJson(ReportFile{
           .Card = "EOS", .Owner = "Anna", .Path = "p", .Size = 1, .Hash = "h", .Copies = {{"b", "x"}, {"A", "y"}}}),
       R"({"card":"EOS","owner":"Anna","path":"p","size":1,"hash":"h","copies":{"A":"y","b":"x"}})"},
      {"ReportFile{}", ToJson(ReportFile{}), R"({"card":"","path":"","size":0,"hash":"","copies":{}})"},
      {"Marker", location::ToJson(location::Marker{1, "L", "lib", 2, "h"}),
       R"({"locationId":1,"label":"L","library":"lib","auditSeq":2,"auditHash":"h"})"},
      {"Marker{}", location::ToJson(location::Marker{}), R"({"locationId":0,"label":""})"},
      {"AutoResult{}", location::ToJson(location::AutoResult{}), R"({"locationIds":null})"},
      {"audit::Head", audit::ToJson(audit::Head{.Seq = 3, .Hash = "h"}), R"({"seq":3,"hash":"h"})"},
  };
}

TEST(Records, eachIsWrittenWithTheKeysAndFormsTheFrontEndReads) {
  for (const auto& c : Cases()) {
    EXPECT_EQ(base::EncodeJSON(c.value).value(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace backup
