// Documents for people to read: a flow of headings, facts, tables, notes and contact sheets of
// pictures, laid out on pages of A4 or Letter and written as PDF (cairo's PDF surface, Pango for the
// text). What a document says is its maker's; this module only lays it out.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace report {

enum class Paper { kA4, kLetter };

// "A4" or "Letter".
std::string_view PaperName(Paper p);

// The paper of a locale by its name ("en_US.UTF-8", "fr_CA", "de_DE@euro"): Letter for the
// territories where the C library's locales use it (US, CA, MX, the Philippines, Chile, Colombia,
// Venezuela, Puerto Rico, Central America), A4 for every other name, including "C", "POSIX" and "".
Paper PaperForLocaleName(std::string_view name);

// The paper for this process's user: LC_PAPER of the environment's locale (LC_ALL, else LC_PAPER,
// else LANG) as the C library defines it when that locale is installed; otherwise by the name's
// territory (PaperForLocaleName). Thread-safe: it never changes the process's locale.
Paper SystemPaper();

// A title (level 0, once at the top), a section's heading (1) or a sub-heading (2). A heading is
// never left alone at the foot of a page.
struct Heading {
  std::string text;
  int level = 1;
};

// Text that wraps at the page's width; mono for hashes and other texts read character by character.
struct Paragraph {
  std::string text;
  bool dim = false;
  bool mono = false;
};

// Label and value pairs, the label in a narrow column of its own.
struct Fact {
  std::string label;
  std::string value;
  bool mono = false;
};
struct Facts {
  std::vector<Fact> items;
};

// A table whose columns share the width by weight; a cell's text wraps within its column (line
// breaks in it are kept). Rows that do not fit go on to the next page under the header again.
struct Column {
  std::string title;
  double weight = 1;
  bool right = false;  // figures: aligned on the right
};
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;  // each with one text per column
};

// A contact sheet: pictures in a grid, each with its caption below. A tile whose picture is missing
// or cannot be decoded is drawn as a plain box with the caption, never an error.
struct Tile {
  std::string caption;
  std::string jpeg;  // the picture as JPEG bytes; empty for a plain tile
};
struct Tiles {
  std::vector<Tile> tiles;
  std::string more;  // a line under the grid ("and 12 more"); "" for none
};

using Block = std::variant<Heading, Paragraph, Facts, Table, Tiles>;

struct Document {
  std::string title;   // the PDF's title in its metadata
  std::string footer;  // at the foot of every page, before "page N of M"
  std::vector<Block> blocks;
};

// The document as PDF bytes on pages of the given paper. Fails only when cairo does (out of
// memory); texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
base::Result<std::string> RenderPdf(const Document& doc, Paper paper);

}  // namespace report
