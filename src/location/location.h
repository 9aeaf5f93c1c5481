// Backup locations: the records, the marker file that ties a folder on a drive to one location of
// one library, the paths of everything written on a location, and the guarded status probe and
// automatic choice of locations for a card. Nothing here touches the library database.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fsprobe/fsprobe.h"

namespace location {

// The folder inside a location's root that holds the marker, and the marker's file name: the marker
// of a location rooted at R is R/.brimstow/location.json.
inline constexpr std::string_view kMarkerDir = ".brimstow";
inline constexpr std::string_view kMarkerFile = "location.json";
// The folder the application creates at the top of a drive used whole.
inline constexpr std::string_view kDriveFolder = "Brimstow";
// The kind of every location this application creates; other kinds are not probed.
inline constexpr std::string_view kKindDrive = "drive";

// The content of a marker file.
struct Marker {
  int64_t LocationID = 0;
  std::string Label;
  std::string Library;  // the owning library's id; empty in markers written before libraries had ids
  // The head of the library's audit chain (its newest entry's seq and hash) when the drive last
  // connected, was checked or had a backup end; 0 and "" until then.
  int64_t AuditSeq = 0;
  std::string AuditHash;
};

// One backup destination: a folder on a drive.
struct Location {
  int64_t ID = 0;
  std::string Kind;        // "drive"; "s3" and "smugmug" are admitted by the library but not supported
  std::string Label;       // the name shown to the user
  std::string VolumeUUID;  // of the volume the folder lives on; empty when unknown
  std::string RootPath;    // absolute, cleaned path of the folder
  bool SolidState = false;
  bool ChecksOff = false;  // a working folder: location checks and the final re-reading skip it
  // Set from the running library by whoever loads the location, never stored or sent to the front
  // end, so that ownership can be decided on the record alone.
  std::string Library;        // the running library's id (32 lower-case hex digits)
  bool AcceptLegacy = false;  // markers without a library id are accepted

  // True when the marker belongs to this location: the same location id, and the same library id,
  // or no library id at all while this library accepts legacy markers. A marker of another library
  // is never owned, whatever its location id.
  bool Owns(const Marker& m) const;
};

// The folder of one event on one location; built by the location check.
struct EventFolder {
  int64_t EventID = 0;
  std::string Path;
};

// One copy a location check expects to find.
struct Expected {
  int64_t FileID = 0;
  int64_t EventID = 0;
  std::string DestPath;  // absolute path of the copy
  int64_t Size = 0;      // bytes
};

// One location offered to the automatic choice.
struct Candidate {
  int64_t ID = 0;  // location id
  bool Online = false;
  int64_t Free = 0;  // bytes the caller may count on
  bool SolidState = false;
  std::string Label;
  // The physical disk the location is on; locations with one equal, non-empty disk give one copy
  // between them. Empty when not known: the location counts on its own.
  std::string Disk;
};

// A location's live status. Online: the numbers are set and Reason is empty. Offline: the numbers
// are zero and Reason says why.
struct Status {
  bool Online = false;
  int64_t Free = 0;    // bytes available to unprivileged users
  int64_t Usable = 0;  // Free less the reserve, never negative
  int64_t Total = 0;   // bytes
  std::string Reason;
};

// The automatic choice of locations for a card.
struct AutoResult {
  // The chosen location ids, best first. Empty exactly when no location qualified (JSON null then).
  std::vector<int64_t> LocationIDs;
  std::string Warning;  // advice for the user; empty when there is none
};

// Free and total bytes of a file system.
struct Capacity {
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};

// JSON forms, with the keys the front end and the audit payloads use. Location leaves out Library
// and AcceptLegacy; Marker leaves out an empty library; Status an empty reason; AutoResult an empty
// warning and writes an empty id list as null.
base::Json ToJson(const Location& l);
base::Json ToJson(const Marker& m);
base::Json ToJson(const Status& s);
base::Json ToJson(const AutoResult& r);

// --- Markers ---

// root/.brimstow/location.json.
std::string MarkerPath(std::string_view root);

// The exact bytes of a marker file: indented by two blanks, keys in the order locationId, label,
// library (left out when empty), auditSeq and auditHash (both left out while AuditSeq is 0), <, >
// and & escaped as \u003c, \u003e, \u0026, no final line break.
std::string EncodeMarker(const Marker& m);

// Decodes a marker file's content: any JSON object; unknown keys are ignored, missing ones (or null)
// leave their field zero or empty. Fails for text that is not JSON, for anything but an object, and
// for a key of the wrong type.
base::Result<Marker> DecodeMarker(std::string_view text);

// Writes the marker of `loc` (its ID, Label and Library) into root: creates root/.brimstow with any
// missing parents (0755), then replaces location.json (0644) whole: the content is written to a
// name of its own in .brimstow, synced, renamed over location.json and the folder synced, so that a
// drive that loses its power keeps the old marker or the new one. Both are reached on the drive without following a
// link or entering another file system (platform::MakeFoldersOnDrive), so the marker lands on the drive or nowhere.
// Errors of the file system come back unchanged, worded as "mkdir <path>: <reason>", "open <path>: <reason>", "write
// <path>: <reason>" or "sync <path>: <reason>"; a link in the way (at location.json too) as "... is a symbolic link".
// Touches the drive directly: call it through fsprobe's guard unless the caller is adding a folder.
base::Status WriteMarker(std::string_view root, const Location& loc);
// The same with the marker's content as given (an audit head included).
base::Status WriteMarker(std::string_view root, const Marker& m);

// Reads and decodes root/.brimstow/location.json, without a time-out, reached as WriteMarker writes
// it: a marker behind a link is none. A missing or unreadable file and content that is not a marker
// all fail; callers treat every failure as "no marker".
base::Result<Marker> ReadMarker(std::string_view root);

// ReadMarker through the guard: fails with fsprobe::ErrDriveNotResponding after `timeout`, or at once
// while the volume is stuck. Tests pass a shorter time-out; the product uses the default.
base::Result<Marker> ReadMarkerTimeout(std::string_view root,
                                       std::chrono::nanoseconds timeout = fsprobe::kProbeTimeout);

// WriteMarker through the guard (rewriting an accepted legacy marker).
base::Status WriteMarkerTimeout(std::string_view root, const Location& loc,
                                std::chrono::nanoseconds timeout = fsprobe::kProbeTimeout);
base::Status WriteMarkerTimeout(std::string_view root, const Marker& m,
                                std::chrono::nanoseconds timeout = fsprobe::kProbeTimeout);

// --- Paths on a location ---

// A name made safe as one folder name: Unicode white space trimmed, every run of characters outside
// A-Z a-z 0-9 . _ - (every non-ASCII character included) replaced by one "-", then every "-" and
// "." trimmed from both ends; "untitled" when nothing is left. Never starts with a dot.
std::string Slug(std::string_view name);

// A slug cut to at most max_bytes, without the "-" and "." the cut may leave at its end (Slug drops
// them; exFAT and NTFS would drop a trailing dot themselves). A slug starts with neither, so one
// character at least stays when max_bytes > 0. A slug that fits is returned as it is.
std::string CutSlug(std::string slug, size_t max_bytes);

// The longest name one folder or file may have: 255 bytes on ext4, XFS and Btrfs, 255 UTF-16 units
// on exFAT and NTFS, which for the ASCII of a slug is the same. EventDir and CardDir never make a
// longer element.
inline constexpr size_t kMaxNameBytes = 255;

// root/<slug of date>_<slug of name>_e<id>, e.g. /r/2024-06-01_Smith-Wedding_e7. A name too long for
// one folder (only a library from before names had a limit holds one) has its slug cut to fit; the
// id keeps the folder the event's own.
std::string EventDir(std::string_view root, int64_t event_id, std::string_view event_date, std::string_view event_name);

// Layout 1: event folder/<slug of card label> (the owner is ignored). Any other layout: event
// folder/raw/<slug of owner>/<slug of card label>. Each slug is cut to kMaxNameBytes.
std::string CardDir(std::string_view event_dir, int layout, std::string_view owner, std::string_view card_label);

// The card folder joined with the lexically cleaned relative path; the empty path gives the card
// folder itself. Fails with "unsafe relative path: <path as given>" when the cleaned path is absolute,
// is ".." or starts with "../", or when the path holds a NUL byte: the result always lies within the
// card folder.
base::Result<std::string> DestPath(std::string_view card_dir, std::string_view rel);

// --- Status and automatic choice ---

// The reasons of an offline status that are fixed texts.
inline constexpr std::string_view kReasonNotResponding = "drive not responding \u2014 eject it and plug it in again";
inline constexpr std::string_view kReasonKindUnsupported = "location kind not supported yet";
inline constexpr std::string_view kReasonNotMounted = "not mounted";
inline constexpr std::string_view kReasonMarkerMissing = "marker missing (is this the right drive?)";

// Bytes of `free_bytes` that may be filled: free less a reserve of 2 % of the drive (total / 50),
// at most 256 MiB; 0 when that is not positive.
int64_t UsableBytes(int64_t free_bytes, int64_t total_bytes);

// The live status of a location; never fails. Through the guard on loc.RootPath: the kind must be
// "drive", the root a folder, its marker readable and owned by loc, and the file system measurable;
// each failure gives an offline status with its reason (a failed measurement: the error's message;
// a time-out or stuck volume: kReasonNotResponding). Tests pass a shorter time-out.
Status Check(const Location& loc, std::chrono::nanoseconds timeout = fsprobe::kProbeTimeout);

// One statvfs call on the path: free = blocks available to unprivileged users × fragment size,
// total = blocks × fragment size. Touches the drive directly (Check calls it under the guard). The
// error is the system's reason, e.g. "no such file or directory".
base::Result<Capacity> Space(std::string_view path);

// The locations to copy a card to: the candidates that are online with Free >= needed_bytes, solid
// state first, then more free space first, otherwise in input order; all of them, not cut to the
// minimum. Warning: "no location is online with enough free space" when none qualified, "only %d of
// the required %d copies can be made" when fewer than min_copies did. Never fails.
// Locations on one disk count as one copy: the number of copies is the number of distinct disks
// among those qualifying. Warning: "no location is online with enough free space" when none
// qualified, "only %d of the required %d copies can be made" when fewer disks than min_copies did,
// and, for every disk holding more than one of the chosen, SameDiskNote of their labels (joined to
// any warning before it by "; "). Never fails.
AutoResult SelectAuto(const std::vector<Candidate>& candidates, int64_t needed_bytes, int min_copies);

// "A and B are on the same disk: they count as one copy", with three or more labels as
// "A, B and C are ...".
std::string SameDiskNote(const std::vector<std::string>& labels);

}  // namespace location

// --- Comparing a location with the library ---

#include "base/context.h"

namespace location {

// The kinds of difference a comparison finds.
inline constexpr std::string_view kDiffMissing = "missing";
inline constexpr std::string_view kDiffSizeMismatch = "size_mismatch";
inline constexpr std::string_view kDiffUnexpected = "unexpected";
// Found only by reading a copy back: its content differs from its source's, or cannot be read.
inline constexpr std::string_view kDiffHashMismatch = "hash_mismatch";

// One difference between what the library expects on a location and what is there.
struct Diff {
  int64_t FileID = 0;  // 0 for a file nobody expected
  int64_t EventID = 0;
  std::string Path;    // absolute
  std::string Kind;    // kDiffMissing, kDiffSizeMismatch, kDiffUnexpected or kDiffHashMismatch
  std::string Detail;  // may be empty
};

// What a comparison found; with an error, the differences found before it.
struct Comparison {
  std::vector<Diff> Diffs;
  base::Status Err;
};

// Compares a location's folder with the library: every expected copy is looked up and is
// "missing" when it is not there as a file of its own, "size_mismatch" (detail "expected N bytes,
// found M") when its size differs; then every event folder is walked (names in byte order) and every
// file that is neither an expected copy nor among `known` is "unexpected", except ".DS_Store", names
// starting with "._" and paths ending in ".part". Differences of the expected copies come first, in
// their order, then the unexpected files in walking order.
// Everything is reached on the drive holding `root` (the location's folder), from its mount point,
// without following a link or entering another file system (platform::OpenOnDrive): a link is
// itself an entry (an unexpected one in a folder's place; in a copy's place, or on the way to it, the
// copy is missing, with the reason as its detail), and a file system mounted inside is reported
// without being walked. Each folder's lookups and listing run under the drive guard with `timeout`.
// Entries that vanish during the walk (a missing event folder too) are skipped; any other walking
// error, a guarded access that times out (fsprobe::ErrDriveNotResponding), or the end of ctx stops
// the comparison with that error.
Comparison Compare(const base::Context& ctx, const std::vector<Expected>& expected,
                   const std::vector<EventFolder>& folders, const std::vector<std::string>& known,
                   std::string_view root = {}, std::chrono::nanoseconds timeout = fsprobe::kProbeTimeout);

}  // namespace location
