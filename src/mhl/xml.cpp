// The manifests' and the chain's XML: written by hand, so that the bytes (and with them the C4 id the
// chain records) are exactly what this file says; read with libxml2.
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <ctime>
#include <memory>

#include "base/text.h"
#include "mhl/mhl.h"

namespace mhl {
namespace {

constexpr std::string_view kNamespace = "urn:ASC:MHL:v2.0";
constexpr std::string_view kDirectoryNamespace = "urn:ASC:MHL:DIRECTORY:v2.0";

// The text escaped for XML content and attribute values. XML 1.0 cannot carry most control
// characters nor invalid UTF-8, not even escaped: those become U+FFFD.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    // A negative rune stands for bytes that are not valid UTF-8. Tab, line feed and carriage
    // return are the only characters below 0x20 that XML 1.0 allows.
    if (r < 0 || (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF) {
      out += "\xEF\xBF\xBD";
    } else if (r == '&') {
      out += "&amp;";
    } else if (r == '<') {
      out += "&lt;";
    } else if (r == '>') {
      out += "&gt;";
    } else if (r == '"') {
      // Needed for attribute values, which are written between double quotes throughout; an
      // apostrophe can therefore stay as it is.
      out += "&quot;";
    } else if (r == '\r') {
      out += "&#13;";  // a raw one would be read back as a line feed
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

struct docFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using docPtr = std::unique_ptr<xmlDoc, docFree>;

// Parses without expanding entities, loading a DTD or touching the network; libxml2's own limits
// stop documents that would grow without bound.
base::Result<docPtr> parse(std::string_view xml, std::string_view what) {
  // Must come before the cast below: xmlReadMemory takes the length as an int.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return base::Fail(fmt::format("not an ASC MHL {}: too large", what));
  // With no encoding given, libxml2 goes by the document's own declaration. The two NO flags only
  // keep it from printing; the error is still there for xmlGetLastError.
  docPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    // libxml2 ends its messages with a line feed, hence the trim.
    std::string why = e && e->message ? base::TrimSpace(e->message) : "malformed XML";
    return base::Fail(fmt::format("not an ASC MHL {}: {}", what, why));
  }
  return doc;
}

// Compares the namespace's URI, not its prefix, so a document that binds the namespace to a prefix
// matches as well. An element without a namespace never matches.
bool named(const xmlNode* n, std::string_view name, std::string_view ns) {
  return n->type == XML_ELEMENT_NODE && n->name && std::string_view(reinterpret_cast<const char*>(n->name)) == name &&
         n->ns && n->ns->href && std::string_view(reinterpret_cast<const char*>(n->ns->href)) == ns;
}

// Joins the text of the node and everything nested in it. libxml2 hands over an allocated copy,
// which is freed here once the string holds its own.
std::string text(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart.
std::string attr(const xmlNode* n, const char* name) {
  xmlChar* c = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return out;
}

// Calls f for the direct child elements in namespace ns, skipping text, comments and foreign
// elements. What f returns is ignored: a return inside a callback ends that element only, not the
// walk. The name passed points into the tree and must not outlive the document.
template <typename F>
void children(const xmlNode* n, std::string_view ns, F&& f) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && c->ns && c->ns->href &&
        std::string_view(reinterpret_cast<const char*>(c->ns->href)) == ns) {
      f(c, std::string_view(reinterpret_cast<const char*>(c->name)));
    }
  }
}

std::optional<int64_t> parseInt(std::string_view s) {
  s = std::string_view(s.data(), s.size());
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  // Eighteen digits reach at most 999999999999999999, below the int64_t limit of about 9.22e18, so
  // the loop needs no overflow check. Signs are refused: "-5" gives nullopt, while "007" gives 7.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

bool isAlgorithm(std::string_view name) {
  for (auto a : kAlgorithms) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace

// The offset is a fixed +00:00 because gmtime_r breaks the time down in UTC. Fractions of a second
// are not written.
std::string DateTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string DateTimeText(int64_t unix_ns) {
  // Whole seconds, rounded down also before 1970.
  int64_t secs = unix_ns / 1000000000;
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ns divides
  // to 0 and becomes -1, 23:59:59 on 1969-12-31. An exact -2000000000 stays -2.
  if (unix_ns < 0 && unix_ns % 1000000000 != 0) secs--;
  return DateTimeText(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
}

// The number is padded to at least four digits and grows beyond that: sequence 7 of folder "A001"
// gives 0007_A001_2024-03-05_140709Z.mhl. The folder name goes in unchanged.
std::string GenerationName(int64_t sequence, std::string_view folder_name, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%SZ", &tm);
  return fmt::format("{:04d}_{}_{}.mhl", sequence, folder_name, stamp);
}

std::string ManifestXml(const Manifest& m) {
  // Room for the whole text at once: a manifest of thousands of files grown by doubling would
  // hold up to twice its size while it is made.
  size_t room = 2048;
  for (const auto& f : m.Files) {
    room += 160 + 2 * f.Path.size() + f.LastModified.size();
    for (const auto& h : f.Hashes) room += 80 + m.CreationDate.size() + 2 * h.Value.size() + h.Action.size();
  }
  std::string x;
  x.reserve(room);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += fmt::format("<hashlist version=\"2.0\" xmlns=\"{}\">\n", kNamespace);
  x += "  <creatorinfo>\n";
  x += fmt::format("    <creationdate>{}</creationdate>\n", escape(m.CreationDate));
  x += fmt::format("    <hostname>{}</hostname>\n", escape(m.Info.HostName));
  x += fmt::format("    <tool version=\"{}\">{}</tool>\n", escape(m.Info.ToolVersion), escape(m.Info.ToolName));
  if (!m.Info.Author.empty()) x += fmt::format("    <author>{}</author>\n", escape(m.Info.Author));
  x += "  </creatorinfo>\n";
  x += "  <processinfo>\n";
  x += fmt::format("    <process>{}</process>\n", escape(m.Process));
  x += "    <ignore>\n";
  for (auto p : kIgnored) x += fmt::format("      <pattern>{}</pattern>\n", escape(p));
  x += "    </ignore>\n";
  x += "  </processinfo>\n";
  if (!m.Files.empty()) {
    x += "  <hashes>\n";
    for (const auto& f : m.Files) {
      x += "    <hash>\n";
      x += "      <path";
      if (f.SizeBytes >= 0) x += fmt::format(" size=\"{}\"", f.SizeBytes);
      if (!f.LastModified.empty()) x += fmt::format(" lastmodificationdate=\"{}\"", escape(f.LastModified));
      x += fmt::format(">{}</path>\n", escape(f.Path));
      // The schema wants the hashes in its own order, whatever order they were given in.
      for (auto algo : kAlgorithms) {
        for (const auto& h : f.Hashes) {
          if (h.Algorithm != algo) continue;
          x += fmt::format("      <{}", algo);
          if (!h.Action.empty()) x += fmt::format(" action=\"{}\"", escape(h.Action));
          x += fmt::format(" hashdate=\"{}\">{}</{}>\n", escape(m.CreationDate), escape(h.Value), algo);
          break;
        }
      }
      x += "    </hash>\n";
    }
    x += "  </hashes>\n";
  }
  if (!m.References.empty()) {
    x += "  <references>\n";
    for (const auto& r : m.References) {
      x += "    <hashlistreference>\n";
      x += fmt::format("      <path>{}</path>\n", escape(r.Path));
      x += fmt::format("      <c4>{}</c4>\n", escape(r.C4));
      x += "    </hashlistreference>\n";
    }
    x += "  </references>\n";
  }
  x += "</hashlist>\n";
  return x;
}

// Entries are written in the order given, with their own sequence numbers; nothing is sorted or
// renumbered here.
std::string ChainXml(const std::vector<ChainEntry>& chain) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += fmt::format("<ascmhldirectory xmlns=\"{}\">\n", kDirectoryNamespace);
  for (const auto& e : chain) {
    x += fmt::format("  <hashlist sequencenr=\"{}\">\n", e.Sequence);
    x += fmt::format("    <path>{}</path>\n", escape(e.FileName));
    x += fmt::format("    <c4>{}</c4>\n", escape(e.C4));
    x += "  </hashlist>\n";
  }
  x += "</ascmhldirectory>\n";
  return x;
}

namespace {

// The parts of a manifest, each read from its element into m.
void readCreatorInfo(const xmlNode* n, Manifest& m) {
  children(n, kNamespace, [&](const xmlNode* c, std::string_view cn) {
    if (cn == "creationdate") m.CreationDate = text(c);
    if (cn == "hostname") m.Info.HostName = text(c);
    if (cn == "tool") {
      m.Info.ToolName = text(c);
      m.Info.ToolVersion = attr(c, "version");
    }
    if (cn == "author" && m.Info.Author.empty()) m.Info.Author = text(c);
  });
}

void readProcessInfo(const xmlNode* n, Manifest& m) {
  children(n, kNamespace, [&](const xmlNode* c, std::string_view cn) {
    if (cn == "process") m.Process = text(c);
    if (cn == "ignore") {
      children(c, kNamespace, [&](const xmlNode* pat, std::string_view pn) {
        if (pn == "pattern") m.Ignore.push_back(base::TrimSpace(text(pat)));
      });
    }
  });
}

void readReferences(const xmlNode* n, Manifest& m) {
  children(n, kNamespace, [&](const xmlNode* r, std::string_view rn) {
    if (rn != "hashlistreference") return;
    Reference ref;
    children(r, kNamespace, [&](const xmlNode* c, std::string_view cn) {
      if (cn == "path") ref.Path = base::TrimSpace(text(c));
      if (cn == "c4") ref.C4 = base::TrimSpace(text(c));
    });
    if (!ref.Path.empty()) m.References.push_back(std::move(ref));
  });
}

// One <hash> element: the file's path with its size and date, and its hashes in the algorithms
// this module knows.
FileEntry readFileEntry(const xmlNode* h) {
  FileEntry f;
  children(h, kNamespace, [&](const xmlNode* c, std::string_view cn) {
    if (cn == "path") {
      f.Path = text(c);
      if (auto size = parseInt(attr(c, "size"))) f.SizeBytes = *size;
      f.LastModified = attr(c, "lastmodificationdate");
    } else if (isAlgorithm(cn)) {
      f.Hashes.push_back(Hash{std::string(cn), base::TrimSpace(text(c)), attr(c, "action")});
    }
  });
  return f;
}

void readHashes(const xmlNode* n, Manifest& m) {
  children(n, kNamespace, [&](const xmlNode* h, std::string_view hn) {
    if (hn == "directoryhash") {
      // Their hashes are not checked; the folder is one the generation lists.
      children(h, kNamespace, [&](const xmlNode* c, std::string_view cn) {
        if (cn == "path") m.Folders.push_back(base::TrimSpace(text(c)));
      });
      return;
    }
    if (hn != "hash") return;
    FileEntry f = readFileEntry(h);
    if (!f.Path.empty()) m.Files.push_back(std::move(f));
  });
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view xml) {
  auto doc = parse(xml, "manifest");
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root || !named(root, "hashlist", kNamespace)) return base::Fail("not an ASC MHL manifest: no hashlist element");
  Manifest m;
  m.Process.clear();
  children(root, kNamespace, [&](const xmlNode* n, std::string_view name) {
    if (name == "creatorinfo") {
      readCreatorInfo(n, m);
    } else if (name == "processinfo") {
      readProcessInfo(n, m);
    } else if (name == "references") {
      readReferences(n, m);
    } else if (name == "hashes") {
      readHashes(n, m);
    }
  });
  return m;
}

// Stricter than ParseManifest: one bad entry fails the whole chain, and the entries read before it
// are discarded.
base::Result<std::vector<ChainEntry>> ParseChain(std::string_view xml) {
  auto doc = parse(xml, "chain");
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!root || !named(root, "ascmhldirectory", kDirectoryNamespace)) {
    return base::Fail("not an ASC MHL chain: no ascmhldirectory element");
  }
  std::vector<ChainEntry> out;
  std::optional<base::Error> bad;
  children(root, kDirectoryNamespace, [&](const xmlNode* n, std::string_view name) {
    // The walk cannot be stopped from inside, so once an error is set the remaining entries are
    // skipped and the first error is the one reported.
    if (name != "hashlist" || bad) return;
    ChainEntry e;
    auto seq = parseInt(attr(n, "sequencenr"));
    if (!seq) {
      bad = base::Error("not an ASC MHL chain: a hashlist without its sequence number");
      return;
    }
    e.Sequence = *seq;
    // Walked by hand because children would drop elements of the other namespace.
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || !c->name) continue;
      const std::string_view cn(reinterpret_cast<const char*>(c->name));
      // The elements of a chain entry are of the manifest's namespace in some writers' files and of
      // the directory's in others; both are read.
      if (cn == "path") e.FileName = base::TrimSpace(text(c));
      if (cn == "c4") e.C4 = base::TrimSpace(text(c));
    }
    // Only the file name is required; a missing c4 element leaves C4 as it was and the entry is
    // kept.
    if (e.FileName.empty()) {
      bad = base::Error(fmt::format("not an ASC MHL chain: generation {} names no file", e.Sequence));
      return;
    }
    out.push_back(std::move(e));
  });
  if (bad) return std::unexpected(*bad);
  return out;
}

}  // namespace mhl
