// ASC Media Hash List (ASC MHL v2.0) histories: the record of verified copies that offload and
// verification tools in post-production read. A history lives in the folder "ascmhl" of the folder
// it describes: one manifest per generation ("NNNN_<folder>_<YYYY-MM-DD>_<HHMMSS>Z.mhl") and the
// chain file "ascmhl_chain.xml", which names every generation with the C4 id of its bytes, so that a
// manifest changed afterwards is told apart from the one that was written.
//
// Reading and writing on a drive or a card goes through the guarded access (fsprobe::DoTimeout):
// a device that does not answer costs a time-out, never the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mhl {

inline constexpr std::string_view kFolder = "ascmhl";
inline constexpr std::string_view kChainName = "ascmhl_chain.xml";

// Whether the path (absolute or relative, "/"-separated) names a file of a history: a manifest
// ("*.mhl") or the chain file in a folder named "ascmhl", or one of their temporary names while
// they are written.
bool IsHistoryFile(std::string_view path);

// The C4 id of the bytes: "c4" and the SHA-512 digest in base 58, 90 characters in all.
std::string C4Id(std::string_view data);

// One hash of a file: the algorithm's element name ("xxh128", "xxh64", "xxh3", "md5", "sha1",
// "c4"), its text, and the action ("original", "verified" or "failed"; may be empty).
struct Hash {
  std::string Algorithm;
  std::string Value;
  std::string Action;
};

// The algorithms a manifest may carry, in the order the schema lists them in a hash.
inline constexpr std::string_view kAlgorithms[] = {"c4", "md5", "sha1", "xxh128", "xxh3", "xxh64"};

// Hashes the same bytes in several of the manifests' algorithms at once, giving the texts manifests
// carry (lower-case hexadecimal in canonical byte order, a C4 id for "c4"). An algorithm this module
// does not know is left out. Move-only; not safe for concurrent use.
class MultiDigest {
 public:
  explicit MultiDigest(const std::vector<std::string>& algorithms);
  MultiDigest(MultiDigest&&) noexcept;
  MultiDigest& operator=(MultiDigest&&) noexcept;
  ~MultiDigest();
  void Update(const void* data, size_t n);
  // One hash per algorithm, in the order given, with an empty action. Ends the digest.
  std::vector<Hash> Finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// One file of a manifest, its path relative to the history's folder.
struct FileEntry {
  std::string Path;
  int64_t SizeBytes = -1;    // -1 when the manifest gives none
  std::string LastModified;  // the manifest's dateTime text; may be empty
  std::vector<Hash> Hashes;  // in the manifest's order
};

// A generation of a nested history that a generation refers to: its manifest's path relative to the
// folder of the referring history ("DCIM/100CANON/ascmhl/0002_100CANON_<date>Z.mhl") and its C4 id.
struct Reference {
  std::string Path;
  std::string C4;
};

// Who wrote a generation.
struct Creator {
  std::string HostName;
  std::string ToolName = "Quorvel";
  std::string ToolVersion;
  std::string Author;  // left out when empty
};

// One generation's manifest.
struct Manifest {
  std::string CreationDate;  // dateTime text, "2020-01-16T09:15:00+00:00"
  mhl::Creator Info;
  std::string Process = "transfer";  // "in-place", "transfer" or "flatten"
  std::vector<FileEntry> Files;
  // The names its tool left out of the folder's listing, as read ("ascmhl", ".DS_Store", "*.tmp",
  // a trailing "/" for folders only). Written: always the history's own folder and the desktop's
  // leftovers (kIgnored); these are not written.
  std::vector<std::string> Ignore;
  // The folders it lists with a directory hash, as read (not checked, not written).
  std::vector<std::string> Folders;
  // The generations of the histories nested in the folder (a subfolder with an "ascmhl" folder of
  // its own) that this one stands for: their files are listed there, not here.
  std::vector<Reference> References;
};

// What every generation this module writes leaves out of its listing: the history itself and the
// desktop's leftovers.
inline constexpr std::string_view kIgnored[] = {".DS_Store", "ascmhl", "ascmhl/"};

// One entry of the chain file.
struct ChainEntry {
  int64_t Sequence = 0;
  std::string FileName;  // the manifest's name inside the "ascmhl" folder
  std::string C4;
};

// The XML of a manifest and of a chain file, as written (UTF-8, indented, every text escaped).
std::string ManifestXml(const Manifest& m);
std::string ChainXml(const std::vector<ChainEntry>& chain);
// Parse them back. Entities are never expanded and nothing is fetched from the network. Fail with
// "not an ASC MHL manifest: <reason>" / "not an ASC MHL chain: <reason>".
base::Result<Manifest> ParseManifest(std::string_view xml);
base::Result<std::vector<ChainEntry>> ParseChain(std::string_view xml);

// The time in the manifests' dateTime form ("2020-01-16T09:15:00+00:00", UTC) and a generation's
// file name: "0003_A002R2EC_2020-01-16_091500Z.mhl".
std::string DateTimeText(std::chrono::system_clock::time_point t);
std::string DateTimeText(int64_t unix_ns);
std::string GenerationName(int64_t sequence, std::string_view folder_name, std::chrono::system_clock::time_point t);

// One generation read from a folder's history.
struct Generation {
  ChainEntry Link;
  Manifest Body;
  std::string Bytes;  // the manifest file as it was read
};

// Something wrong with a history or with a file it lists. Kind is one of the k* texts below; Path
// is absolute.
struct Finding {
  std::string Path;
  std::string Kind;
  std::string Detail;
};
inline constexpr std::string_view kManifestChanged = "manifest_changed";  // its C4 id is not the chain's
inline constexpr std::string_view kManifestMissing = "manifest_missing";  // the chain names it, it is gone
inline constexpr std::string_view kManifestUnreadable = "manifest_unreadable";
inline constexpr std::string_view kNotInChain = "manifest_not_in_chain";
inline constexpr std::string_view kFileMissing = "missing";
inline constexpr std::string_view kHashMismatch = "hash_mismatch";
inline constexpr std::string_view kFileUnreadable = "unreadable";
// The bytes are the original ones, but a later generation recorded other bytes for the file (a hash
// "failed") and none after it records a good copy.
inline constexpr std::string_view kRecordedFailed = "recorded_failed";
// A file or an empty folder in the folder a history describes that no generation lists, nor its
// ignore patterns leave out, nor a nested history describes.
inline constexpr std::string_view kExtraFile = "extra";

// A folder's history as found, with what is wrong with the history itself.
struct History {
  std::string Root;                     // the folder the history describes
  std::vector<Generation> Generations;  // in chain order; a generation that cannot be read is left out
  std::vector<Finding> Problems;
  // The manifests in the history's folder that the chain does not name (each a kNotInChain
  // problem), readable ones, by name; their Link's sequence is 0. They count for no other purpose
  // than verifying the files only they list.
  std::vector<Generation> Unchained;
  std::string ChainBytes;  // the chain file as it was read; empty without one
  // The newest record of every path, from the newest generation that lists it.
  std::map<std::string, FileEntry> Latest() const;
  // The original hash of every path in each algorithm: the first value any generation gives it in
  // that algorithm (normally the one marked "original"), in the order the algorithms first appear.
  std::map<std::string, std::vector<Hash>> Originals() const;
  // The next generation's sequence number: one more than the highest the chain names.
  int64_t NextSequence() const;
  // The folders (absolute) of the nested histories its generations refer to, each once, in order;
  // a reference that does not name a manifest of an "ascmhl" folder inside Root is passed over.
  std::vector<std::string> NestedRoots() const;
};

// Reads the history of the folder `root` (absolute) from root/ascmhl: the chain file and every
// generation it names, each compared with the C4 id the chain gives; manifests in the folder that
// the chain does not name are problems too (except one numbered above every generation the chain
// names: a generation whose writing stopped before its chain entry, which is no generation and is
// removed by the next write of one there, WriteGeneration's or MergeHistory's), and so is a nested history's manifest
// that a generation refers to and that is gone or is not the one its C4 id names. Every file is reached without
// following a link or leaving the drive (platform::OpenOnDrive, within `within` when given), each under the guard with
// the probe time-out. A folder without a history gives an empty one. Fails only when the history
// cannot be looked at (the guard's error, an unreadable folder) or its chain file cannot be read or
// parsed: "<path>: <reason>".
base::Result<History> ReadHistory(const std::string& root, const std::string& within = {});

// One verified file to record in a new generation.
struct FileRecord {
  std::string Path;  // relative to the history's folder, "/"-separated
  int64_t SizeBytes = 0;
  int64_t MTimeNs = 0;  // Unix nanoseconds
  std::string Xxh128;   // the XXH3-128 text the copy was verified with
  std::string Xxh64;    // left out of the manifest when empty
  // Hashes of the same bytes in further algorithms (Algorithm and Value; Action is set here), such
  // as those of a card's own history that the copy is compared with.
  std::vector<Hash> Others;
};

// Adds a generation to the history of `root`, listing `files` (none is no generation: an empty
// result). Each hash of a file is compared with the original hash of the path in its algorithm
// (History::Originals): "verified" when the same, "failed" when another. A hash in an algorithm no
// earlier generation gives the path is "original" when the path is new, or when at least one of
// its other hashes verified; when one failed, only the hashes compared are listed (a hash of bytes
// that failed is no original), and when the path is known but none of its hashes could be compared
// they are listed without an action: a copy is never called verified against a hash it was not
// compared with. The manifest
// and then the chain file are each written to a temporary name, synced, renamed into place and
// their folder synced; `root` must exist, and its "ascmhl" folder is made on the drive without
// following links (platform::MakeFoldersOnDrive, within `within` when given); every step runs
// under the guard. A
// chain file that cannot be read is never replaced: that fails ("<path>: <reason>"). Returns the
// manifest's absolute path.
base::Result<std::string> WriteGeneration(const std::string& root, const std::vector<FileRecord>& files,
                                          const Creator& creator, std::chrono::system_clock::time_point now,
                                          const std::string& within = {});

// A generation just written: its manifest's absolute path and name, and its C4 id.
struct Written {
  std::string Path;
  std::string FileName;
  std::string C4;
};
// WriteGeneration with the generations of nested histories this one refers to (each listed in a
// "references" element): a generation is written when either is not empty; none gives an empty
// Written.
base::Result<Written> WriteGeneration(const std::string& root, const std::vector<FileRecord>& files,
                                      const std::vector<Reference>& references, const Creator& creator,
                                      std::chrono::system_clock::time_point now, const std::string& within = {});

// Gives the folder `root` the generations of the history `source` (read from the folder it was
// copied from) that root's history lacks, so that a copy's history stays a superset of its
// source's: a copy's history begins with its source's, and generations its source gained later
// (another tool's, the camera's) join it before the copy's own next one. Each is written byte for
// byte as it was read, like WriteGeneration's files and under the guard, and root's chain is
// written once after them. Into a folder without a history yet the chain file goes as it was read
// too. Into one with a history, a generation counts as there when root's chain names its C4 id;
// each missing one is added after root's newest with the next sequence number, its name that of
// the source with its number changed to it when the source's number is taken, and the C4 id
// the source's chain gives it. A generation whose manifest could not be read from source is
// passed over. Nothing when `source` has no chain. Fails like WriteGeneration.
base::Status MergeHistory(const std::string& root, const History& source, const std::string& within = {});

// What re-reading a history's files found.
struct Verification {
  int64_t Generations = 0;
  int64_t Files = 0;              // files read and compared
  int64_t Bytes = 0;              // bytes read
  std::vector<Finding> Findings;  // the history's problems, then the files', in path order
};

// Reads every file the history lists (and every file only an Unchained manifest lists, against that
// manifest) back from the device, past the file cache, once, and compares
// it with its original hash in every algorithm its generations give it in (History::Originals): a
// difference in any is a kHashMismatch. A file that matches them but that a later generation
// recorded with other bytes (a hash marked "failed") is a kRecordedFailed until a generation after
// that records a good copy of it ("verified"). A file without any hash is only looked for. Then the
// folder is walked, without following a link, each folder read under the guard: a file no
// generation lists, or an empty folder none lists anything in, is a kExtraFile, unless an ignore
// pattern of a generation (or kIgnored) names it; a folder below with a history of its own
// ("ascmhl/ascmhl_chain.xml") is that history's, and is not walked. Files
// are reached only inside the history's folder, without following a link (platform::OpenOnDrive). Each
// open and each read runs under the guard with the probe time-out; a file that cannot be opened or
// read is a finding and the next file is tried, but a device that does not answer stops the whole
// verification (Err is the guard's ErrDriveNotResponding), in the walk too. When given,
// `progress(bytes, 0)` is called after each read and `progress(0, 1)` once each listed file is done
// with, whatever it showed. Stops with the context too; either way its findings so far are kept.
struct VerifyOutcome {
  Verification Result;
  base::Status Err;
};
VerifyOutcome VerifyHistory(const base::Context& ctx, const History& history,
                            const std::function<void(int64_t bytes, int64_t files)>& progress = nullptr);

// The folders below `root` (itself included) that hold a history: those with "ascmhl/ascmhl_chain.xml",
// found from the relative paths of the files below root (a card's scan, or a location's copies).
std::vector<std::string> HistoryRoots(const std::vector<std::string>& rel_paths);

}  // namespace mhl
