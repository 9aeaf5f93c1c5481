// Lays a document out on pages and writes it with cairo's PDF surface. The layout runs twice over
// the same kind of surface: once to count the pages (nothing is drawn), then to draw them with
// "page N of M" at their feet. Both runs measure with the same fonts and metrics, so they break the
// pages at the same places.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "report/report.h"

namespace report {
namespace {

struct PageSize {
  double width = 0;
  double height = 0;
};

// In PostScript points (1/72 inch).
PageSize SizeOf(Paper p) { return p == Paper::kLetter ? PageSize{612, 792} : PageSize{595.28, 841.89}; }

constexpr double kMargin = 42;  // about 15 mm
constexpr double kFooterHeight = 20;
constexpr int kTileColumns = 6;
constexpr double kTileGap = 8;
constexpr double kCellPad = 3;

struct Rgb {
  double r, g, b;
};
// The screens' light colours: text, secondary text, lines, and the fill of headers and plain tiles.
constexpr Rgb kText{0x1e / 255.0, 0x1e / 255.0, 0x1e / 255.0};
constexpr Rgb kDim{0x5e / 255.0, 0x5c / 255.0, 0x64 / 255.0};
constexpr Rgb kBorder{0xde / 255.0, 0xdd / 255.0, 0xda / 255.0};
constexpr Rgb kFill{0xf3 / 255.0, 0xf3 / 255.0, 0xf2 / 255.0};

constexpr const char* kTitleFont = "Sans Bold 18";
constexpr const char* kHeadingFont = "Sans Bold 13";
constexpr const char* kSubheadingFont = "Sans Bold 10.5";
constexpr const char* kBodyFont = "Sans 9";
constexpr const char* kMonoFont = "Monospace 8";
constexpr const char* kTableFont = "Sans 8";
constexpr const char* kTableHeadFont = "Sans Bold 8";
constexpr const char* kCaptionFont = "Sans 6.5";
constexpr const char* kFooterFont = "Sans 7.5";

// Pango refuses text that is not UTF-8; the bad bytes become U+FFFD.
std::string Valid(std::string_view s) {
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(v);
  g_free(v);
  return out;
}

struct LayoutUnref {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutUnref>;

struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// The picture as an image surface that carries its JPEG bytes, so that the PDF embeds the JPEG as it
// is rather than its pixels; null when the bytes are no JPEG gdk-pixbuf can read.
Surface DecodeJpeg(const std::string& jpeg) {
  if (jpeg.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  if (!loader) return nullptr;
  const bool wrote =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size(), nullptr);
  // Closed in any case: a loader finalised open complains on standard error.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Surface out;
  if (pb && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_n_channels(pb) >= 3) {
    const int w = gdk_pixbuf_get_width(pb);
    const int h = gdk_pixbuf_get_height(pb);
    const int n = gdk_pixbuf_get_n_channels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    out.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) {
      out.reset();
    } else {
      unsigned char* dst = cairo_image_surface_get_data(out.get());
      const int dst_stride = cairo_image_surface_get_stride(out.get());
      cairo_surface_flush(out.get());
      for (int y = 0; y < h; y++) {
        auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dst_stride);
        const guchar* src = px + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; x++) {
          const guchar* p = src + static_cast<ptrdiff_t>(x) * n;
          row[x] = 0xff000000u | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
        }
      }
      cairo_surface_mark_dirty(out.get());
      if (n == 3) {
        auto* data = static_cast<unsigned char*>(std::malloc(jpeg.size()));
        if (data) {
          std::memcpy(data, jpeg.data(), jpeg.size());
          if (cairo_surface_set_mime_data(out.get(), CAIRO_MIME_TYPE_JPEG, data, jpeg.size(), std::free, data) !=
              CAIRO_STATUS_SUCCESS) {
            std::free(data);
          }
        }
      }
    }
  }
  g_object_unref(loader);
  return out;
}

// One run of the layout over the document. With draw false it only measures and counts pages.
class Pager {
 public:
  Pager(cairo_t* cr, PageSize page, bool draw, std::string footer, int total_pages)
      : cr_(cr), page_(page), draw_(draw), footer_(std::move(footer)), total_(total_pages) {
    top_ = kMargin;
    bottom_ = page_.height - kMargin - kFooterHeight;
    width_ = page_.width - 2 * kMargin;
    y_ = top_;
    // The surface's unit is the point: fonts are sized in points at 72 per inch, not at the
    // screen's 96.
    pango_.reset(pango_cairo_create_context(cr_));
    pango_cairo_context_set_resolution(pango_.get(), 72);
  }

  void Run(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) std::visit([this](const auto& v) { Put(v); }, b);
    Footer();
    if (draw_) cairo_show_page(cr_);
  }
  int Pages() const { return number_; }

 private:
  Layout Text(std::string_view text, const char* font, double width, PangoAlignment align = PANGO_ALIGN_LEFT,
              bool one_line = false) {
    Layout l(pango_layout_new(pango_.get()));
    PangoFontDescription* fd = pango_font_description_from_string(font);
    pango_layout_set_font_description(l.get(), fd);
    pango_font_description_free(fd);
    pango_layout_set_width(l.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    pango_layout_set_alignment(l.get(), align);
    if (one_line) {
      pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_MIDDLE);
    } else {
      pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    }
    const std::string valid = Valid(text);
    pango_layout_set_text(l.get(), valid.c_str(), static_cast<int>(valid.size()));
    return l;
  }
  static double Height(const Layout& l) {
    int w = 0, h = 0;
    pango_layout_get_size(l.get(), &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
  }
  void Show(const Layout& l, double x, double y, Rgb c) {
    if (!draw_) return;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, l.get());
  }
  void Rule(double x, double y, double w, Rgb c, double thickness = 0.5) {
    if (!draw_) return;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, thickness);
    cairo_move_to(cr_, x, y);
    cairo_line_to(cr_, x + w, y);
    cairo_stroke(cr_);
  }
  void Box(double x, double y, double w, double h, Rgb fill) {
    if (!draw_) return;
    cairo_set_source_rgb(cr_, fill.r, fill.g, fill.b);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }

  void Footer() {
    number_++;
    const std::string text = total_ > 0 ? fmt::format("{} \u2014 page {} of {}", footer_, number_, total_)
                                        : fmt::format("{} \u2014 page {}", footer_, number_);
    Layout l = Text(text, kFooterFont, width_, PANGO_ALIGN_RIGHT);
    const double y = page_.height - kMargin - Height(l);
    Rule(kMargin, y - 4, width_, kBorder);
    Show(l, kMargin, y, kDim);
  }
  void NewPage() {
    Footer();
    if (draw_) cairo_show_page(cr_);
    y_ = top_;
  }
  // Starts a new page unless h fits below the cursor (a page that is still empty takes it anyway).
  bool Need(double h) {
    if (y_ + h <= bottom_ || y_ <= top_) return false;
    NewPage();
    return true;
  }

  void Put(const Heading& h) {
    const char* font = h.level == 0 ? kTitleFont : h.level == 1 ? kHeadingFont : kSubheadingFont;
    const double before = h.level == 0 || y_ <= top_ ? 0 : h.level == 1 ? 16 : 10;
    Layout l = Text(h.text, font, width_);
    const double lh = Height(l);
    // Kept with what follows it: a few lines of text, a row of a contact sheet, or a sub-heading
    // with one.
    if (!Need(before + lh + (h.level == 1 ? 110 : 80))) y_ += before;
    Show(l, kMargin, y_, kText);
    y_ += lh + (h.level == 0 ? 8 : 5);
    if (h.level == 1) {
      Rule(kMargin, y_ - 2, width_, kBorder);
      y_ += 3;
    }
  }

  void Put(const Paragraph& p) {
    Layout l = Text(p.text, p.mono ? kMonoFont : kBodyFont, width_);
    const double h = Height(l);
    Need(h);
    Show(l, kMargin, y_, p.dim ? kDim : kText);
    y_ += h + 4;
  }

  void Put(const Facts& f) {
    const double label_w = width_ * 0.3;
    for (const Fact& item : f.items) {
      Layout label = Text(item.label, kBodyFont, label_w - 8);
      Layout value = Text(item.value, item.mono ? kMonoFont : kBodyFont, width_ - label_w);
      const double h = std::max(Height(label), Height(value));
      Need(h);
      Show(label, kMargin, y_, kDim);
      Show(value, kMargin + label_w, y_, kText);
      y_ += h + 3;
    }
    y_ += 3;
  }

  std::vector<double> Widths(const Table& t) const {
    double total = 0;
    for (const Column& c : t.columns) total += std::max(0.01, c.weight);
    std::vector<double> out;
    for (const Column& c : t.columns) out.push_back(width_ * std::max(0.01, c.weight) / total);
    return out;
  }
  // One row of cells at the cursor; its height.
  double Row(const std::vector<Column>& cols, const std::vector<double>& widths, const std::vector<std::string>& cells,
             const char* font, bool measure_only) {
    std::vector<Layout> ls;
    double h = 0;
    for (size_t i = 0; i < cols.size(); i++) {
      const std::string& text = i < cells.size() ? cells[i] : std::string();
      ls.push_back(Text(text, font, widths[i] - 2 * kCellPad, cols[i].right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT));
      h = std::max(h, Height(ls.back()));
    }
    h += 2 * kCellPad;
    if (!measure_only) {
      double x = kMargin;
      for (size_t i = 0; i < cols.size(); i++) {
        Show(ls[i], x + kCellPad, y_ + kCellPad, kText);
        x += widths[i];
      }
    }
    return h;
  }
  void Header(const Table& t, const std::vector<double>& widths) {
    std::vector<std::string> titles;
    for (const Column& c : t.columns) titles.push_back(c.title);
    const double h = Row(t.columns, widths, titles, kTableHeadFont, true);
    Box(kMargin, y_, width_, h, kFill);
    Row(t.columns, widths, titles, kTableHeadFont, false);
    y_ += h;
    Rule(kMargin, y_, width_, kDim);
  }
  void Put(const Table& t) {
    if (t.columns.empty()) return;
    const auto widths = Widths(t);
    std::vector<std::string> titles;
    for (const Column& c : t.columns) titles.push_back(c.title);
    const double head_h = Row(t.columns, widths, titles, kTableHeadFont, true);
    const double first_h = t.rows.empty() ? 0 : Row(t.columns, widths, t.rows.front(), kTableFont, true);
    Need(head_h + first_h);
    Header(t, widths);
    for (const auto& r : t.rows) {
      const double h = Row(t.columns, widths, r, kTableFont, true);
      if (Need(h)) Header(t, widths);
      Row(t.columns, widths, r, kTableFont, false);
      y_ += h;
      Rule(kMargin, y_, width_, kBorder);
    }
    y_ += 8;
  }

  void Picture(const Tile& tile, double x, double y, double w, double h) {
    if (!draw_) return;
    Surface img = DecodeJpeg(tile.jpeg);
    if (!img) {
      Box(x, y, w, h, kFill);
      // The kind of file in the box, from its name: a video or a raw file reads as such at a glance.
      const size_t dot = tile.caption.rfind('.');
      std::string kind = dot == std::string::npos ? std::string() : tile.caption.substr(dot + 1);
      for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Layout l = Text(kind.substr(0, 8), kSubheadingFont, w, PANGO_ALIGN_CENTER, true);
      Show(l, x, y + (h - Height(l)) / 2, kDim);
      return;
    }
    const double iw = cairo_image_surface_get_width(img.get());
    const double ih = cairo_image_surface_get_height(img.get());
    const double scale = std::min(w / iw, h / ih);
    const double dw = iw * scale, dh = ih * scale;
    cairo_save(cr_);
    cairo_translate(cr_, x + (w - dw) / 2, y + (h - dh) / 2);
    cairo_scale(cr_, scale, scale);
    cairo_set_source_surface(cr_, img.get(), 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }
  void Put(const Tiles& t) {
    const double tile_w = (width_ - (kTileColumns - 1) * kTileGap) / kTileColumns;
    const double box_h = tile_w * 0.75;
    for (size_t at = 0; at < t.tiles.size(); at += kTileColumns) {
      double caption_h = 0;
      std::vector<Layout> captions;
      for (size_t i = at; i < std::min(t.tiles.size(), at + kTileColumns); i++) {
        captions.push_back(Text(t.tiles[i].caption, kCaptionFont, tile_w, PANGO_ALIGN_CENTER, true));
        caption_h = std::max(caption_h, Height(captions.back()));
      }
      Need(box_h + 2 + caption_h);
      for (size_t i = at; i < std::min(t.tiles.size(), at + kTileColumns); i++) {
        const double x = kMargin + static_cast<double>(i - at) * (tile_w + kTileGap);
        Picture(t.tiles[i], x, y_, tile_w, box_h);
        Show(captions[i - at], x, y_ + box_h + 2, kDim);
      }
      y_ += box_h + 2 + caption_h + kTileGap;
    }
    if (!t.more.empty()) Put(Paragraph{t.more, true, false});
  }

  struct ContextUnref {
    void operator()(PangoContext* c) const { g_object_unref(c); }
  };
  cairo_t* cr_;
  std::unique_ptr<PangoContext, ContextUnref> pango_;
  PageSize page_;
  bool draw_;
  std::string footer_;
  int total_;
  int number_ = 0;
  double top_ = 0, bottom_ = 0, width_ = 0, y_ = 0;
};

// Appends to the string the closure points to; a null closure (the measuring run) keeps nothing.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  if (closure) static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One run of the layout on a PDF surface writing into out; the number of pages.
base::Result<int> Lay(const Document& doc, PageSize size, bool draw, int total, std::string* out) {
  Surface surface(cairo_pdf_surface_create_for_stream(Append, out, size.width, size.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return base::Fail(
        fmt::format("cannot make the PDF: {}", cairo_status_to_string(cairo_surface_status(surface.get()))));
  }
  const std::string title = Valid(doc.title);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Quorvel");
  cairo_t* cr = cairo_create(surface.get());
  Pager pager(cr, size, draw, doc.footer, total);
  pager.Run(doc.blocks);
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface.get());
  const cairo_status_t finished = cairo_surface_status(surface.get());
  const cairo_status_t st = drawn != CAIRO_STATUS_SUCCESS ? drawn : finished;
  if (st != CAIRO_STATUS_SUCCESS) return base::Fail(fmt::format("cannot make the PDF: {}", cairo_status_to_string(st)));
  return pager.Pages();
}

}  // namespace

base::Result<std::string> RenderPdf(const Document& doc, Paper paper) {
  const PageSize size = SizeOf(paper);
  auto pages = Lay(doc, size, false, 0, nullptr);
  if (!pages) return std::unexpected(pages.error());
  std::string out;
  auto drawn = Lay(doc, size, true, *pages, &out);
  if (!drawn) return std::unexpected(drawn.error());
  return out;
}

}  // namespace report
