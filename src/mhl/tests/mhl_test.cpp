#include "mhl/mhl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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
  const std::string cmd =
      std::string(QUORVEL_XMLLINT) + " --noout --schema " + kData + "/" + schema + " '" + file + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "cannot run xmllint";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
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

// A generation another tool adds in place (as `ascmhl create -h md5` would), its hashes with the
// actions given, and its entry in the chain. Returns the manifest's name.
std::string appendForeignGeneration(const std::string& root, const std::vector<FileEntry>& files) {
  std::vector<ChainEntry> chain;
  if (fs::exists(root + "/ascmhl/ascmhl_chain.xml"))
    chain = ParseChain(slurp(root + "/ascmhl/ascmhl_chain.xml")).value();
  const int64_t seq = static_cast<int64_t>(chain.size()) + 1;
  Manifest m;
  m.CreationDate = fmt::format("2020-01-{:02d}T09:15:00+00:00", 15 + seq);
  m.Info = Creator{"camera.local", "ascmhl.py", "1.0", ""};
  m.Process = "in-place";
  m.Files = files;
  const std::string name =
      fmt::format("{:04d}_{}_2020-01-{:02d}_091500Z.mhl", seq, fs::path(root).filename().string(), 15 + seq);
  const std::string xml = ManifestXml(m);
  spit(root + "/ascmhl/" + name, xml);
  chain.push_back({seq, name, C4Id(xml)});
  spit(root + "/ascmhl/ascmhl_chain.xml", ChainXml(chain));
  return name;
}

// A history another tool made in place, one generation listing each file with its hashes marked
// "original".
void writeForeignHistory(const std::string& root, std::vector<FileEntry> files) {
  for (auto& f : files) {
    for (auto& h : f.Hashes) h.Action = "original";
  }
  appendForeignGeneration(root, files);
}

// Every algorithm the format names, against values derived apart from this code: md5 and sha1 from
// Python's hashlib, the XXH3 family from xxhsum, and the C4 ids from SHA-512 turned into base 58 by
// Python's big integers (the empty one is also the published C4 id of no bytes).
TEST(MultiDigest, givesEveryAlgorithmsTextFedInPieces) {
  struct Case {
    const char* algorithm;
    std::string empty, foo;
  };
  const std::array cases{
      Case{"md5", "d41d8cd98f00b204e9800998ecf8427e", "acbd18db4cc2f85cedef654fccc4a4d8"},
      Case{"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "0beec7b5ea3f0fdbc95d0dd47f3c5bc275da8a33"},
      Case{"xxh3", "2d06800538d394c2", "ab6e5f64077e7d8a"},
      Case{"xxh64", "ef46db3751d8e999", "33bf00a859c4ba3f"},
      Case{"xxh128", "99aa06d3014798d86001c324468d497f", "79aef92e83454121ab6e5f64077e7d8a"},
      Case{"c4", "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT",
           "c45xZeXwMSpqXjpDumcHMA6mhoAmGHkUo7r9WmN2UgSEQzj9KjgseaQdkEJ11fGb5S1WEENcV3q8RFWwEeVpC7Fjk2"},
  };
  std::vector<std::string> algorithms{"sha256"};  // not one of the format's: left out
  for (const auto& c : cases) algorithms.push_back(c.algorithm);
  MultiDigest none(algorithms), foo(algorithms);
  foo.Update("f", 1);
  foo.Update("oo", 2);
  const auto empty_texts = none.Finish(), foo_texts = foo.Finish();
  ASSERT_EQ(empty_texts.size(), cases.size());
  ASSERT_EQ(foo_texts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(empty_texts[i].Algorithm, cases[i].algorithm);
    EXPECT_EQ(empty_texts[i].Value, cases[i].empty) << cases[i].algorithm;
    EXPECT_EQ(foo_texts[i].Value, cases[i].foo) << cases[i].algorithm;
  }
  EXPECT_EQ(C4Id(""), cases.back().empty);
  EXPECT_EQ(C4Id("foo"), cases.back().foo);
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
    std::vector<std::string> want;
  };
  const std::string g1 = "0001_A002R2EC_2020-01-16_091500Z.mhl";
  const std::string g2 = "0002_A002R2EC_2020-01-17_143000Z.mhl";
  auto replace = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string s = slurp(path);
    const auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    spit(path, s);
  };
  const std::array cases{
      Case{"a hash changed in a manifest",
           [&](const std::string& r) { replace(r + "/ascmhl/" + g2, "3ab5a4166b9bde44", "3ab5a4166b9bde45"); },
           {"manifest_changed " + g2, "recorded_failed Sidecar.txt"}},
      Case{"a chain entry that is not the manifest's id",
           [&](const std::string& r) { replace(r + "/ascmhl/ascmhl_chain.xml", "c43qQABrjeiU", "c43qQABrjeiV"); },
           {"manifest_changed " + g1}},
      Case{"a file changed on the drive, size unchanged",
           [](const std::string& r) {
             std::string s = slurp(r + "/Clips/A002C006_141024_R2EC.mov");
             s[0] ^= 1;
             spit(r + "/Clips/A002C006_141024_R2EC.mov", s);
           },
           {"hash_mismatch A002C006_141024_R2EC.mov"}},
      Case{"a file gone", [](const std::string& r) { fs::remove(r + "/Sidecar.txt"); }, {"missing Sidecar.txt"}},
      Case{"a manifest gone",
           [&](const std::string& r) { fs::remove(r + "/ascmhl/" + g1); },
           {"manifest_missing " + g1}},
      Case{"a file added, in a folder of its own too",
           [](const std::string& r) {
             spit(r + "/Clips/A002C008_141024_R2EC.mov", "new");
             spit(r + "/More/notes.txt", "more");
           },
           {"extra A002C008_141024_R2EC.mov", "extra notes.txt"}},
      Case{"an empty folder added",
           [](const std::string& r) { fs::create_directories(r + "/Clips/Empty"); },
           {"extra Empty"}},
      // An empty folder a generation lists by its directory hash, as the reference tool lists folders.
      Case{"an empty folder listed by a directory hash",
           [&](const std::string& r) {
             fs::create_directories(r + "/Clips/Empty");
             std::string m = slurp(r + "/ascmhl/" + g2);
             m.insert(m.find("    <directoryhash>"),
                      "    <directoryhash>\n      <path>Clips/Empty</path>\n"
                      "      <content><xxh64>00</xxh64></content>\n"
                      "      <structure><xxh64>00</xxh64></structure>\n"
                      "    </directoryhash>\n");
             spit(r + "/ascmhl/" + g2, m);
             auto chain = ParseChain(slurp(r + "/ascmhl/ascmhl_chain.xml")).value();
             chain[1].C4 = C4Id(m);
             spit(r + "/ascmhl/ascmhl_chain.xml", ChainXml(chain));
           },
           {}},
      // What the ignore patterns name, and a folder with a history of its own, are not this history's.
      Case{"ignored names and a nested history",
           [](const std::string& r) {
             spit(r + "/Clips/.DS_Store", "x");
             spit(r + "/Clips/ascmhl/notes", "x");
             spit(r + "/Sub/ascmhl/ascmhl_chain.xml", "<x/>");
             spit(r + "/Sub/clip.mov", "x");
           },
           {}},
      // A manifest slipped in beside the chain's (numbered within it) is a problem, and the files
      // only it lists are still read.
      Case{"a manifest the chain does not name, of a file of its own",
           [&](const std::string& r) {
             Manifest m;
             m.Files = {{"Clips/A002C009_141024_R2EC.mov", 3, "", {{"xxh64", base::Xxh64Hex("abc"), "original"}}}};
             spit(r + "/ascmhl/0002_A002R2EC_y.mhl", ManifestXml(m));
             spit(r + "/Clips/A002C009_141024_R2EC.mov", "abd");
           },
           {"hash_mismatch A002C009_141024_R2EC.mov", "manifest_not_in_chain 0002_A002R2EC_y.mhl"}},
      Case{"a manifest the chain does not name",
           [&](const std::string& r) { fs::copy_file(r + "/ascmhl/" + g2, r + "/ascmhl/0001_A002R2EC_x.mhl"); },
           {"manifest_not_in_chain 0001_A002R2EC_x.mhl"}},
      Case{"an unnumbered manifest the chain does not name",
           [&](const std::string& r) { fs::copy_file(r + "/ascmhl/" + g2, r + "/ascmhl/A002R2EC_x.mhl"); },
           {"manifest_not_in_chain A002R2EC_x.mhl"}},
      // Numbered above the chain: a generation whose writing stopped before its chain entry.
      Case{"a manifest written, its chain entry not",
           [&](const std::string& r) { fs::copy_file(r + "/ascmhl/" + g2, r + "/ascmhl/0003_A002R2EC_x.mhl"); },
           {}},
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
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// A file is held against its original hash in every algorithm and against every later record: a
// failure once recorded stands until a good copy is recorded after it. On the example history, whose
// files have their original XXH64 in generation 1 and are verified in generation 2.
TEST(VerifyHistory, holdsEachFileToItsOriginalAndEveryLaterRecord) {
  const std::string sidecar = slurp(kExample + "/Sidecar.txt");
  const std::string original = base::Xxh64Hex(sidecar);
  const std::string other = base::Xxh64Hex("other bytes");
  const FileEntry failed{"Sidecar.txt", 11, "", {{"xxh64", other, "failed"}}};
  const FileEntry good{
      "Sidecar.txt", 58, "", {{"xxh64", original, "verified"}, {"xxh128", base::Xxh128Hex(sidecar), "original"}}};
  struct Case {
    const char* name;
    std::vector<std::vector<FileEntry>> later;  // generations appended after the example's two
    std::string bytes;                          // what Sidecar.txt holds then
    std::vector<std::string> want;
  };
  const std::array cases{
      Case{"a copy recorded as failed and nothing after it", {{failed}}, sidecar, {"recorded_failed Sidecar.txt"}},
      Case{"a failed copy replaced by a good one", {{failed}, {good}}, sidecar, {}},
      Case{"a good copy, then a failure recorded again", {{good}, {failed}}, sidecar, {"recorded_failed Sidecar.txt"}},
      // Once recorded as failed with the changed bytes' hash, the changed file still fails: the
      // original decides, not the newest record.
      Case{"changed bytes, recorded as failed", {{failed}}, "other bytes", {"hash_mismatch Sidecar.txt"}},
      // A later generation that adds another algorithm: the file is held to both originals.
      Case{"changed bytes after a hash in a new algorithm", {{good}}, sidecar + "!", {"hash_mismatch Sidecar.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = copyExample(dir);
    for (const auto& g : c.later) appendForeignGeneration(root, g);
    spit(root + "/Sidecar.txt", c.bytes);
    auto h = ReadHistory(root);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->Problems.empty()) << kinds(h->Problems).front();
    auto v = VerifyHistory(base::Context::Background(), *h);
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(kinds(v.Result.Findings), c.want);
  }
  // The detail names what was recorded against what was found.
  TempDir dir;
  const std::string root = copyExample(dir);
  appendForeignGeneration(root, {good});
  spit(root + "/Sidecar.txt", sidecar + "!");
  auto v = VerifyHistory(base::Context::Background(), ReadHistory(root).value());
  ASSERT_EQ(v.Result.Findings.size(), 1u);
  EXPECT_EQ(v.Result.Findings[0].Detail, "xxh64 " + original + " in the history, " + base::Xxh64Hex(sidecar + "!") +
                                             " on the drive; xxh128 " + base::Xxh128Hex(sidecar) + " in the history, " +
                                             base::Xxh128Hex(sidecar + "!") +
                                             " on the drive (58 bytes listed, 59 found)");
}

TEST(WriteGeneration, writesValidGenerationsThatChainAndVerify) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  TempDir dir;
  const std::string root = dir / "Event/A & <B> Ünïcode";
  const std::string a = "DCIM/100/IMG_0001.JPG", b = "DCIM/100/a&b <c>.CR3";
  spit(root + "/" + a, "first photo");
  spit(root + "/" + b, "second");
  const Creator who{"studio-laptop", "Quorvel", "1.2.3", "Ana"};
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1579166100));  // 2020-01-16 09:15:00
  std::vector<FileRecord> first{
      {a, 11, 1579089600'000000000, base::Xxh128Hex("first photo"), base::Xxh64Hex("first photo")}};
  auto p1 = WriteGeneration(root, first, who, t1);
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(*p1, root + "/ascmhl/0001_A & <B> Ünïcode_2020-01-16_091500Z.mhl");

  std::vector<FileRecord> second = first;
  second.push_back({b, 6, 0, base::Xxh128Hex("second"), base::Xxh64Hex("second")});
  auto p2 = WriteGeneration(root, second, who, t1 + 26h);
  ASSERT_TRUE(p2) << p2.error().message();

  for (const auto& p : {*p1, *p2}) EXPECT_EQ(schemaErrors(p, "ASCMHL.xsd"), "") << p;
  EXPECT_EQ(schemaErrors(root + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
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
  EXPECT_EQ(m.CreationDate, "2020-01-17T11:15:00+00:00");
  ASSERT_EQ(m.Files.size(), 2u);
  // Sorted by path; the file listed before is "verified", the new one "original".
  EXPECT_EQ(m.Files[0].Path, a);
  EXPECT_EQ(m.Files[0].LastModified, "2020-01-15T12:00:00+00:00");
  ASSERT_EQ(m.Files[0].Hashes.size(), 2u);
  EXPECT_EQ(m.Files[0].Hashes[0].Algorithm, "xxh128");
  EXPECT_EQ(m.Files[0].Hashes[1].Algorithm, "xxh64");
  EXPECT_EQ(m.Files[0].Hashes[1].Value, base::Xxh64Hex("first photo"));
  EXPECT_EQ(m.Files[0].Hashes[1].Action, "verified");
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
  EXPECT_EQ(again->Generations.back().Body.Files.at(0).Hashes.at(0).Action, "failed");
}

// Each hash is compared with the path's original in its own algorithm: a copy is never "verified"
// against a hash it was not compared with, nor "failed" in an algorithm nothing earlier gave.
TEST(WriteGeneration, marksEachHashAgainstTheOriginalOfItsAlgorithm) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  TempDir dir;
  const std::string root = dir / "card";
  fs::create_directories(root);
  writeForeignHistory(root, {{"same.mov", 3, "", {{"md5", "aaa", ""}, {"sha1", "sss", ""}}},
                             {"changed.mov", 3, "", {{"md5", "bbb", ""}}},
                             {"xxh.mov", 3, "", {{"xxh128", "c128", ""}}},
                             {"other.mov", 3, "", {{"c4", "c4x", ""}}}});
  auto p = WriteGeneration(root,
                           {{"same.mov", 3, 0, "n128", "n64", {{"md5", "aaa", ""}, {"sha1", "sss", ""}}},
                            {"changed.mov", 3, 0, "n128", "n64", {{"md5", "BBB", ""}}},
                            {"xxh.mov", 3, 0, "d128", "d64", {}},
                            {"other.mov", 3, 0, "n128", "n64", {}},
                            {"new.mov", 3, 0, "n128", "", {{"xxh3", "x3", ""}}}},
                           Creator{}, std::chrono::system_clock::now());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(schemaErrors(*p, "ASCMHL.xsd"), "");
  auto h = ReadHistory(root);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->Generations.size(), 2u);
  std::map<std::string, std::string> got;
  for (const auto& f : h->Generations[1].Body.Files) {
    for (const auto& x : f.Hashes) got[f.Path] += x.Algorithm + ":" + (x.Action.empty() ? "-" : x.Action) + " ";
  }
  const std::map<std::string, std::string> want{
      {"same.mov", "md5:verified sha1:verified xxh128:original xxh64:original "},
      {"changed.mov", "md5:failed "},
      {"xxh.mov", "xxh128:failed "},
      {"other.mov", "xxh128:- xxh64:- "},
      {"new.mov", "xxh128:original xxh3:original "},
  };
  EXPECT_EQ(got, want);
}

// A copy's history begins with its source's, and takes the generations the source gains later
// before its own next one, byte for byte; one it has is never added twice.
TEST(MergeHistory, keepsTheCopysHistoryASupersetOfItsSources) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  TempDir dir;
  const std::string card = copyExample(dir);
  const std::string copy = dir / "drive/A002R2EC";
  fs::create_directories(copy);
  const std::string g1 = "0001_A002R2EC_2020-01-16_091500Z.mhl", g2 = "0002_A002R2EC_2020-01-17_143000Z.mhl";
  // The card as it was at its first backup: its first generation only.
  fs::remove(card + "/ascmhl/" + g2);
  auto chain = ParseChain(slurp(card + "/ascmhl/ascmhl_chain.xml")).value();
  spit(card + "/ascmhl/ascmhl_chain.xml", ChainXml({chain[0]}));
  ASSERT_TRUE(MergeHistory(copy, ReadHistory(card).value()));
  EXPECT_EQ(slurp(copy + "/ascmhl/ascmhl_chain.xml"), slurp(card + "/ascmhl/ascmhl_chain.xml"));
  ASSERT_TRUE(WriteGeneration(copy, {{"Sidecar.txt", 58, 0, "x128", ""}}, Creator{},
                              std::chrono::system_clock::time_point(std::chrono::seconds(1579250000))));

  // The card gains its second generation; it joins the copy's history after the copy's own, under
  // the next number, and the copy's next generation comes after it.
  fs::copy_file(kExample + "/ascmhl/" + g2, card + "/ascmhl/" + g2);
  fs::copy_file(kExample + "/ascmhl/ascmhl_chain.xml", card + "/ascmhl/ascmhl_chain.xml",
                fs::copy_options::overwrite_existing);
  const History source = ReadHistory(card).value();
  ASSERT_TRUE(MergeHistory(copy, source));
  const std::string merged = slurp(copy + "/ascmhl/ascmhl_chain.xml");
  ASSERT_TRUE(MergeHistory(copy, source));  // nothing new the second time
  EXPECT_EQ(slurp(copy + "/ascmhl/ascmhl_chain.xml"), merged);
  ASSERT_TRUE(WriteGeneration(copy, {{"Sidecar.txt", 58, 0, "x128", ""}}, Creator{},
                              std::chrono::system_clock::time_point(std::chrono::seconds(1579350000))));

  EXPECT_EQ(schemaErrors(copy + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
  auto h = ReadHistory(copy);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->Problems.empty()) << kinds(h->Problems).front();
  std::vector<std::string> names;
  for (const auto& g : h->Generations) names.push_back(std::to_string(g.Link.Sequence) + " " + g.Link.FileName);
  EXPECT_EQ(names, (std::vector<std::string>{"1 " + g1, "2 0002_A002R2EC_2020-01-17_083320Z.mhl",
                                             "3 0003_A002R2EC_2020-01-17_143000Z.mhl",
                                             "4 0004_A002R2EC_2020-01-18_122000Z.mhl"}));
  EXPECT_EQ(h->Generations[2].Bytes, slurp(kExample + "/ascmhl/" + g2));
  EXPECT_EQ(h->Generations[2].Link.C4, source.Generations[1].Link.C4);
}

// A generation whose writing stopped between its manifest and its chain entry (the power went) is
// no generation: the next write of a generation there, a merge's or the program's own, takes its
// place, and the manifest left behind goes, so that no manifest stands beside the chain.
TEST(WriteGeneration, takesThePlaceOfOneCutBeforeItsChain) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1579350000));
  struct Case {
    const char* name;
    bool chained;  // the folder has a history before the cut one
    std::function<base::Status(const std::string& root)> next;
  };
  const std::array cases{
      Case{"a generation after the example's two", true,
           [&](const std::string& r) -> base::Status {
             auto w = WriteGeneration(r, {{"Sidecar.txt", 58, 0, "x128", ""}}, Creator{}, t);
             if (!w) return std::unexpected(w.error());
             return {};
           }},
      Case{"the card's history merged into a folder whose first write was cut", false,
           [&](const std::string& r) { return MergeHistory(r, ReadHistory(kExample).value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = copyExample(dir);
    if (!c.chained) fs::remove_all(root + "/ascmhl");
    const std::string left =
        c.chained ? "0003_A002R2EC_2020-01-18_000000Z.mhl" : "0001_A002R2EC_2020-01-18_000000Z.mhl";
    Manifest m;
    m.Files = {{"Sidecar.txt", 58, "", {{"xxh128", "x128", "original"}}}};
    spit(root + "/ascmhl/" + left, ManifestXml(m));
    auto before = ReadHistory(root);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_TRUE(before->Problems.empty()) << kinds(before->Problems).front();
    EXPECT_TRUE(before->Unchained.empty());

    ASSERT_TRUE(c.next(root));
    EXPECT_FALSE(fs::exists(root + "/ascmhl/" + left));
    auto after = ReadHistory(root);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->Problems.empty()) << kinds(after->Problems).front();
    EXPECT_EQ(after->Generations.size(), c.chained ? 3u : 2u);
    EXPECT_EQ(schemaErrors(root + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
    for (const auto& g : after->Generations) {
      EXPECT_EQ(schemaErrors(root + "/ascmhl/" + g.Link.FileName, "ASCMHL.xsd"), "") << g.Link.FileName;
    }
  }
}

// A generation refers to the new generation of a history nested in its folder by path and C4 id,
// as the standard's structure has it: both validate, and a nested manifest changed afterwards is
// found from above even when its own chain was rewritten to match.
TEST(WriteGeneration, refersToNestedGenerationsAndTheirChangesAreFound) {
  if (std::string(QUORVEL_XMLLINT).empty()) GTEST_SKIP() << "xmllint is missing (Debian: libxml2-utils)";
  TempDir dir;
  const std::string root = dir / "card";
  spit(root + "/DCIM/100/a.jpg", "a");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1579166100));
  auto child = WriteGeneration(root + "/DCIM/100", {{"a.jpg", 1, 0, base::Xxh128Hex("a"), ""}}, {}, Creator{}, now);
  ASSERT_TRUE(child) << child.error().message();
  const std::string ref = "DCIM/100/ascmhl/" + child->FileName;
  auto parent = WriteGeneration(root, {}, {{ref, child->C4}}, Creator{}, now);
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(schemaErrors(parent->Path, "ASCMHL.xsd"), "");
  auto h = ReadHistory(root);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->Problems.empty()) << kinds(h->Problems).front();
  ASSERT_EQ(h->Generations.at(0).Body.References.size(), 1u);
  EXPECT_EQ(h->Generations[0].Body.References[0].Path, ref);
  EXPECT_EQ(h->Generations[0].Body.References[0].C4, child->C4);
  EXPECT_EQ(h->NestedRoots(), std::vector<std::string>{root + "/DCIM/100"});

  std::string edited = slurp(child->Path);
  edited.insert(edited.find("</hashlist>"), "<!-- x -->");
  spit(child->Path, edited);
  spit(root + "/DCIM/100/ascmhl/ascmhl_chain.xml", ChainXml({{1, child->FileName, C4Id(edited)}}));
  EXPECT_TRUE(ReadHistory(root + "/DCIM/100").value().Problems.empty());
  EXPECT_EQ(kinds(ReadHistory(root).value().Problems), std::vector<std::string>{"manifest_changed " + child->FileName});
  fs::remove(child->Path);
  EXPECT_EQ(kinds(ReadHistory(root).value().Problems), std::vector<std::string>{"manifest_missing " + child->FileName});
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
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE hashlist [<!ENTITY x SYSTEM \"file://" +
                          (dir / "secret") +
                          "\">]>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><hashes><hash><path>&x;</path>"
                          "<xxh64>00</xxh64></hash></hashes></hashlist>";
  auto m = ParseManifest(xml);
  ASSERT_TRUE(m) << m.error().message();
  for (const auto& f : m->Files) EXPECT_EQ(f.Path.find("SECRET"), std::string::npos);
  EXPECT_FALSE(ParseManifest("<hashlist/>"));
  EXPECT_FALSE(ParseManifest("not xml"));
}

TEST(IsHistoryFile, namesOnlyTheHistorysOwnFiles) {
  struct Case {
    const char* path;
    bool want;
  };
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
  EXPECT_EQ(
      HistoryRoots({"A/ascmhl/ascmhl_chain.xml", "A/x.mov", "ascmhl/ascmhl_chain.xml", "Bascmhl/ascmhl_chain.xml"}),
      (std::vector<std::string>{"", "A"}));
}

}  // namespace
}  // namespace mhl
