/*
 * Runs the history code against real files in temporary folders. An example card is copied, read
 * and verified as it stands, then damaged one way at a time to see which findings come back, and
 * new generations are written, checked by xmllint and read again. ReadHistory has to run before
 * VerifyHistory, which takes the History it returns and begins its own findings with that
 * history's problems. The remaining tests feed broken or hostile XML, a missing folder and
 * look-alike paths.
 */
#include "mhl/mhl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hash.h"
#include "testing/testing.h"

namespace mhl {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;

const std::string kData = QUORVEL_MHL_TESTDATA;
// Built from kData, so it must stay below it: globals of one source file are initialised in the
// order they are defined.
const std::string kExample = kData + "/example-history/A002R2EC";

// A file that cannot be opened gives an empty string instead of an error, so a wrong path shows up
// as a failed comparison in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed and flushed at the end of this statement, so a read that
  // follows sees all the bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A writable copy of the example card folder.
std::string copyExample(const TempDir& dir) {
  const std::string root = dir / "A002R2EC";
  fs::copy(kExample, root, fs::copy_options::recursive);
  // The copy takes over the source's permission bits; from a read-only source tree the tests could
  // neither change nor remove anything without this.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  // The iterator visits what lies below root but not root itself.
  fs::permissions(root, fs::perms::owner_write, fs::perm_options::add);
  return root;
}

// xmllint's verdict on a file against one of the schemas; "" when it validates.
std::string schemaErrors(const std::string& file, const std::string& schema) {
  // The single quotes carry names with spaces, & and < through the shell, so the path must hold no
  // single quote. Standard error is joined to the output because xmllint reports there and popen
  // reads standard output alone.
  const std::string cmd = std::string(QUORVEL_XMLLINT) + " --noout --schema " + kData + "/" + schema + " '" + file +
                          "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "cannot run xmllint";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status decides, not the text, since xmllint prints a line for a valid file too. The
  // output is read to its end first, so the child cannot block on a full pipe.
  const int rc = ::pclose(p);
  return rc == 0 ? "" : out;
}

std::vector<std::string> kinds(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  // The parameter fs does not hide the namespace here: a name before :: is looked up among
  // namespaces and types, not variables.
  for (const auto& f : fs) out.push_back(f.Kind + " " + fs::path(f.Path).filename().string());
  return out;
}

TEST(C4Id, matchesTheIdsTheExampleChainGives) {
  auto chain = ParseChain(slurp(kExample + "/ascmhl/ascmhl_chain.xml"));
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  for (const auto& e : *chain) {
    const std::string id = C4Id(slurp(kExample + "/ascmhl/" + e.FileName));
    EXPECT_EQ(id, e.C4) << e.FileName;
    // "c4" plus 88 digits: 87 base 58 digits hold about 509 bits, too few for a 512-bit digest,
    // and 88 hold about 515.
    EXPECT_EQ(id.size(), 90u);
  }
}

TEST(History, theExampleHistoryReadsAndVerifies) {
  TempDir dir;
  const std::string root = copyExample(dir);
  auto h = ReadHistory(root);
  ASSERT_TRUE(h) << h.error().message();
  // front() is evaluated only when the expectation fails, so it is not called on an empty vector.
  EXPECT_TRUE(h->Problems.empty()) << kinds(h->Problems).front();
  ASSERT_EQ(h->Generations.size(), 2u);
  EXPECT_EQ(h->NextSequence(), 3);
  const auto latest = h->Latest();
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest.at("Sidecar.txt").SizeBytes, 58);
  // The action comes from the second generation, which lists this file again; Latest() lets the
  // newest record win.
  EXPECT_EQ(latest.at("Sidecar.txt").Hashes.at(0).Action, "verified");

  auto v = VerifyHistory(base::Context::Background(), *h);
  ASSERT_TRUE(v.Err);
  EXPECT_TRUE(v.Result.Findings.empty()) << kinds(v.Result.Findings).front();
  EXPECT_EQ(v.Result.Files, 3);
  EXPECT_EQ(v.Result.Bytes, 5 + 4 + 58);
}

// Each way a history or its files can go wrong, on a fresh copy of the example.
TEST(History, detectsEveryKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> damage;
    // Must be in sorted order, as the findings are sorted before they are compared.
    std::vector<std::string> want;
  };
  const std::string g1 = "0001_A002R2EC_2020-01-16_091500Z.mhl";
  const std::string g2 = "0002_A002R2EC_2020-01-17_143000Z.mhl";
  auto replace = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string s = slurp(path);
    // An ASSERT leaves just this lambda, not the test, and needs it to return void. It tells a
    // stale search text apart from damage that went undetected.
    const auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    spit(path, s);
  };
  // The first case expects two findings: a manifest whose C4 id is off is still parsed and used,
  // so its altered hash also disagrees with the untouched Sidecar.txt.
  const std::array cases{
      Case{"a hash changed in a manifest",
           [&](const std::string& r) { replace(r + "/ascmhl/" + g2, "3ab5a4166b9bde44", "3a994a386d16f76f"); },
           {"hash_mismatch Sidecar.txt", "manifest_changed " + g2}},
      Case{"a chain entry that is not the manifest's id",
           [&](const std::string& r) { replace(r + "/ascmhl/ascmhl_chain.xml", "c43qQABrjeiU", "c43qQABrjeiV"); },
           {"manifest_changed " + g1}},
      Case{"a file changed on the drive, size unchanged",
           [](const std::string& r) {
             std::string s = slurp(r + "/Clips/A002C006_141024_R2EC.mov");
             // Flipping one bit keeps the length, so the hash alone can give the change away.
             s[0] ^= 1;
             spit(r + "/Clips/A002C006_141024_R2EC.mov", s);
           },
           {"hash_mismatch A002C006_141024_R2EC.mov"}},
      Case{"a file gone", [](const std::string& r) { fs::remove(r + "/Sidecar.txt"); }, {"missing Sidecar.txt"}},
      Case{"a manifest gone", [&](const std::string& r) { fs::remove(r + "/ascmhl/" + g1); },
           {"manifest_missing " + g1}},
      Case{"a manifest the chain does not name",
           [&](const std::string& r) { fs::copy_file(r + "/ascmhl/" + g2, r + "/ascmhl/0003_A002R2EC_x.mhl"); },
           {"manifest_not_in_chain 0003_A002R2EC_x.mhl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = copyExample(dir);
    c.damage(root);
    auto h = ReadHistory(root);
    ASSERT_TRUE(h) << h.error().message();
    auto v = VerifyHistory(base::Context::Background(), *h);
    ASSERT_TRUE(v.Err);
    auto got = kinds(v.Result.Findings);
    // VerifyHistory puts the history's problems before the files'; sorting frees the expected
    // lists from that order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(WriteGeneration, writesValidGenerationsThatChainAndVerify) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  TempDir dir;
  // Spaces, markup characters and non-ASCII letters test the XML escaping, and the folder's name
  // also becomes part of each manifest's file name.
  const std::string root = dir / "Event/A & <B> Ünïcode";
  const std::string a = "DCIM/100/IMG_0001.JPG", b = "DCIM/100/a&b <c>.CR3";
  spit(root + "/" + a, "first photo");
  spit(root + "/" + b, "second");
  const Creator who{"studio-laptop", "Quorvel", "1.2.3", "Ana"};
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1579166100));  // 2020-01-16 09:15:00
  // 11 is the length of "first photo"; the time is 1579089600 seconds with nine zeros appended to
  // make nanoseconds.
  std::vector<FileRecord> first{{a, 11, 1579089600'000000000, base::Xxh128Hex("first photo"), base::Xxh64Hex("first photo")}};
  auto p1 = WriteGeneration(root, first, who, t1);
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(*p1, root + "/ascmhl/0001_A & <B> Ünïcode_2020-01-16_091500Z.mhl");

  std::vector<FileRecord> second = first;
  second.push_back({b, 6, 0, base::Xxh128Hex("second"), base::Xxh64Hex("second")});
  auto p2 = WriteGeneration(root, second, who, t1 + 26h);
  ASSERT_TRUE(p2) << p2.error().message();

  for (const auto& p : {*p1, *p2}) EXPECT_EQ(schemaErrors(p, "ASCMHL.xsd"), "") << p;
  EXPECT_EQ(schemaErrors(root + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
  // The temporary name is gone once the chain file has been renamed into place.
  EXPECT_FALSE(fs::exists(root + "/ascmhl/ascmhl_chain.xml.part"));

  auto h = ReadHistory(root);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->Problems.empty());
  ASSERT_EQ(h->Generations.size(), 2u);
  const Manifest& m = h->Generations[1].Body;
  EXPECT_EQ(m.Info.ToolName, "Quorvel");
  EXPECT_EQ(m.Info.ToolVersion, "1.2.3");
  EXPECT_EQ(m.Info.Author, "Ana");
  EXPECT_EQ(m.Info.HostName, "studio-laptop");
  // 09:15 on the 16th plus 26 hours is 11:15 on the 17th.
  EXPECT_EQ(m.CreationDate, "2020-01-17T11:15:00+00:00");
  ASSERT_EQ(m.Files.size(), 2u);
  // Sorted by path; the file listed before is "verified", the new one "original".
  EXPECT_EQ(m.Files[0].Path, a);
  // The record's MTimeNs as text: 1579089600 seconds is noon UTC on 15 January.
  EXPECT_EQ(m.Files[0].LastModified, "2020-01-15T12:00:00+00:00");
  ASSERT_EQ(m.Files[0].Hashes.size(), 2u);
  EXPECT_EQ(m.Files[0].Hashes[0].Algorithm, "xxh128");
  EXPECT_EQ(m.Files[0].Hashes[1].Algorithm, "xxh64");
  EXPECT_EQ(m.Files[0].Hashes[1].Value, base::Xxh64Hex("first photo"));
  EXPECT_EQ(m.Files[0].Hashes[1].Action, "verified");
  // Upper case sorts before lower case by byte value, so "IMG_0001.JPG" precedes "a&b <c>.CR3".
  EXPECT_EQ(m.Files[1].Path, b);
  EXPECT_EQ(m.Files[1].Hashes.at(0).Action, "original");

  auto v = VerifyHistory(base::Context::Background(), *h);
  EXPECT_TRUE(v.Result.Findings.empty()) << kinds(v.Result.Findings).front();
  EXPECT_EQ(v.Result.Files, 2);

  // A copy rewritten with other bytes is recorded as failed against the history, not as verified.
  auto p3 = WriteGeneration(root, {{a, 5, 0, base::Xxh128Hex("other"), ""}}, who, t1 + 48h);
  ASSERT_TRUE(p3);
  auto again = ReadHistory(root);
  ASSERT_TRUE(again);
  // The file on disk still holds "first photo"; the action follows from comparing the given hash
  // with the newest earlier record.
  EXPECT_EQ(again->Generations.back().Body.Files.at(0).Hashes.at(0).Action, "failed");
}

TEST(WriteGeneration, neverReplacesAChainItCannotRead) {
  TempDir dir;
  const std::string root = dir / "card";
  spit(root + "/ascmhl/ascmhl_chain.xml", "<not a chain");
  auto p = WriteGeneration(root, {{"a", 1, 0, base::Xxh128Hex("a"), ""}}, Creator{}, std::chrono::system_clock::now());
  ASSERT_FALSE(p);
  // Checks the reason too, so that a failure from some other cause does not pass for this one.
  EXPECT_NE(p.error().message().find("not an ASC MHL chain"), std::string::npos) << p.error().message();
  EXPECT_EQ(slurp(root + "/ascmhl/ascmhl_chain.xml"), "<not a chain");
}

// The folder a history describes is gone (its drive unplugged): nothing is made in its place.
TEST(WriteGeneration, needsTheFolderItDescribes) {
  TempDir dir;
  const std::string root = dir / "drive/event/card";
  auto p = WriteGeneration(root, {{"a", 1, 0, base::Xxh128Hex("a"), ""}}, Creator{}, std::chrono::system_clock::now());
  ASSERT_FALSE(p);
  // Looks at the topmost missing folder, which would exist if any part of the path had been made.
  EXPECT_FALSE(fs::exists(dir / "drive"));
}

TEST(ParseManifest, expandsNoEntities) {
  TempDir dir;
  spit(dir / "secret", "SECRET");
  // The entity points at a real, readable file, so a parser that expanded it would put "SECRET"
  // into the path.
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE hashlist [<!ENTITY x SYSTEM \"file://" + (dir / "secret") +
                          "\">]>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><hashes><hash><path>&x;</path>"
                          "<xxh64>00</xxh64></hash></hashes></hashlist>";
  auto m = ParseManifest(xml);
  ASSERT_TRUE(m) << m.error().message();
  for (const auto& f : m->Files) EXPECT_EQ(f.Path.find("SECRET"), std::string::npos);
  // Being well-formed XML is not enough to count as a manifest.
  EXPECT_FALSE(ParseManifest("<hashlist/>"));
  EXPECT_FALSE(ParseManifest("not xml"));
}

TEST(IsHistoryFile, namesOnlyTheHistorysOwnFiles) {
  struct Case {
    const char* path;
    bool want;
  };
  // The false cases each miss by one thing: the right name in another folder, another suffix, a
  // folder that merely ends in "ascmhl", and a suffix with no name before it.
  const std::array cases{
      Case{"/v/E/card/ascmhl/0001_card_2020-01-16_091500Z.mhl", true},
      Case{"ascmhl/ascmhl_chain.xml", true},
      Case{"/v/E/card/ascmhl/ascmhl_chain.xml.part", true},
      Case{"/v/E/card/ascmhl/0002_x.mhl.part", true},
      Case{"/v/E/card/DCIM/ascmhl_chain.xml", false},
      Case{"/v/E/card/ascmhl/IMG_0001.JPG", false},
      Case{"/v/E/card/notascmhl/a.mhl", false},
      Case{"/v/E/card/ascmhl/.mhl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHistoryFile(c.path), c.want) << c.path;
  // The empty string stands for the root itself and comes first although its chain file is listed
  // after A's; "Bascmhl" fails because the whole folder name must match.
  EXPECT_EQ(HistoryRoots({"A/ascmhl/ascmhl_chain.xml", "A/x.mov", "ascmhl/ascmhl_chain.xml", "Bascmhl/ascmhl_chain.xml"}),
            (std::vector<std::string>{"", "A"}));
}

}  // namespace
}  // namespace mhl
