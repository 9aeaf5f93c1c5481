#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "report/report.h"
#include "testing/testing.h"

namespace report {
namespace {

// A JPEG of one colour, w by h pixels.
std::string SolidJpeg(int w, int h, uint32_t rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", nullptr, "quality", "90", nullptr));
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

class PdfTest : public ::testing::Test {
 protected:
  // The document written to a file, and what a reader's tool prints about it.
  std::string Write(const Document& doc, Paper paper) {
    auto pdf = RenderPdf(doc, paper);
    EXPECT_TRUE(pdf) << pdf.error().message();
    const std::string path = dir / "doc.pdf";
    std::ofstream(path, std::ios::binary) << pdf.value_or("");
    return path;
  }
  std::string Tool(const std::string& command) {
    std::string out;
    EXPECT_TRUE(quorvel::testing::Run(command, &out)) << command << ": " << out;
    return out;
  }
  // pdfinfo's lines as key and value.
  std::map<std::string, std::string> Info(const std::string& path) {
    std::map<std::string, std::string> out;
    std::istringstream lines(Tool(fmt::format("{} {}", QUORVEL_PDFINFO, path)));
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return out;
  }
  quorvel::testing::TempDir dir;
};

Document Sample(int rows) {
  Document doc;
  doc.title = "Smith Wedding";
  doc.footer = "Smith Wedding \u00b7 2024-06-01";
  doc.blocks.push_back(Heading{"Smith Wedding", 0});
  doc.blocks.push_back(Facts{{{"Status", "closed"}, {"Summary hash", std::string(64, 'a'), true}}});
  doc.blocks.push_back(Heading{"Cards", 1});
  Table t;
  t.columns = {{"Card", 2}, {"Files", 1, true}, {"Owner", 2}};
  for (int i = 0; i < rows; i++) t.rows.push_back({fmt::format("CARD-{:03}", i), fmt::format("{}", 1000 + i), "Anna"});
  doc.blocks.push_back(t);
  doc.blocks.push_back(Paragraph{"bad \xff byte", false, false});
  return doc;
}

TEST_F(PdfTest, everyTextIsReadBackAndLongTablesGoOnUnderTheirHeader) {
  const std::string path = Write(Sample(120), Paper::kA4);
  const std::string text = Tool(fmt::format("{} -layout {} -", QUORVEL_PDFTOTEXT, path));
  EXPECT_NE(text.find("Smith Wedding"), std::string::npos);
  EXPECT_NE(text.find(std::string(64, 'a')), std::string::npos) << "a hash must stay on one line";
  for (int i = 0; i < 120; i++) EXPECT_NE(text.find(fmt::format("CARD-{:03}", i)), std::string::npos) << i;
  EXPECT_NE(text.find("1119"), std::string::npos);
  EXPECT_NE(text.find("bad \ufffd byte"), std::string::npos) << "an invalid byte is replaced, not the text dropped";
  // The rows take several pages; each page's table starts under its header again.
  const auto info = Info(path);
  const int pages = std::stoi(info.at("Pages"));
  EXPECT_GE(pages, 2);
  EXPECT_EQ(info.at("Page size"), "595.28 x 841.89 pts (A4)");
  EXPECT_EQ(info.at("Title"), "Smith Wedding");
  for (int page = 1; page <= pages; page++) {
    const std::string p = Tool(fmt::format("{} -f {} -l {} {} -", QUORVEL_PDFTOTEXT, page, page, path));
    EXPECT_NE(p.find("Files"), std::string::npos) << "page " << page;
    EXPECT_NE(p.find(fmt::format("page {} of {}", page, pages)), std::string::npos) << p;
  }
}

TEST_F(PdfTest, letterPagesForLetter) {
  const auto info = Info(Write(Sample(3), Paper::kLetter));
  EXPECT_EQ(info.at("Page size"), "612 x 792 pts (letter)");
  EXPECT_EQ(info.at("Pages"), "1");
}

// Pictures go into the PDF as the JPEGs they are; a tile without one, or with bytes that are no
// JPEG, is a plain box with its caption and no image.
TEST_F(PdfTest, contactSheetEmbedsTheJpegsAndDrawsPlainTilesForTheRest) {
  Document doc;
  doc.title = "Sheet";
  Tiles t;
  t.tiles.push_back({"IMG_0001.JPG", SolidJpeg(160, 120, 0xc01c28ff)});
  t.tiles.push_back({"IMG_0002.CR3", "not a jpeg at all"});
  t.tiles.push_back({"MVI_0003.MP4", ""});
  t.tiles.push_back({"IMG_0004.JPG", SolidJpeg(90, 120, 0x1b8553ff)});
  t.more = "and 17 more";
  doc.blocks.push_back(t);
  const std::string path = Write(doc, Paper::kA4);
  const std::string images = Tool(fmt::format("{} -list {}", QUORVEL_PDFIMAGES, path));
  int jpegs = 0;
  std::istringstream lines(images);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" image ") != std::string::npos) {
      EXPECT_NE(line.find("jpeg"), std::string::npos) << line;
      jpegs++;
    }
  }
  EXPECT_EQ(jpegs, 2) << images;
  const std::string text = Tool(fmt::format("{} {} -", QUORVEL_PDFTOTEXT, path));
  for (const char* s : {"IMG_0001.JPG", "IMG_0002.CR3", "MVI_0003.MP4", "IMG_0004.JPG", "and 17 more", "MP4"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
  // The page renders for a person to look at: the picture's red is on it.
  Tool(fmt::format("{} -png -r 50 -f 1 -l 1 -singlefile {} {}", QUORVEL_PDFTOPPM, path, dir / "page"));
  GdkPixbuf* png = gdk_pixbuf_new_from_file((dir / "page.png").c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  bool red = false;
  const guchar* px = gdk_pixbuf_read_pixels(png);
  for (int y = 0; y < gdk_pixbuf_get_height(png) && !red; y++) {
    for (int x = 0; x < gdk_pixbuf_get_width(png) && !red; x++) {
      const guchar* p = px + y * gdk_pixbuf_get_rowstride(png) + x * gdk_pixbuf_get_n_channels(png);
      red = p[0] > 170 && p[1] < 60 && p[2] < 70;
    }
  }
  g_object_unref(png);
  EXPECT_TRUE(red);
}

}  // namespace
}  // namespace report
