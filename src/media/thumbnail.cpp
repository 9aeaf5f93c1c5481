#include <exiv2/exiv2.hpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

#include "media/internal.h"
#include "media/media.h"

namespace media {
namespace {

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// Decodes picture bytes of any kind gdk-pixbuf reads; null when they are not one.
Pixbuf Decode(const Exiv2::byte* data, size_t size) {
  if (!data || size == 0) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool wrote = gdk_pixbuf_loader_write(loader, data, size, nullptr);
  // Closed in any case: a loader finalised open complains on standard error.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Pixbuf out(pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr);
  g_object_unref(loader);
  return out;
}

// The picture turned upright by an EXIF orientation (1 to 8).
Pixbuf Upright(Pixbuf pb, long orientation) {
  if (!pb || orientation < 2 || orientation > 8) return pb;
  // gdk-pixbuf knows the eight orientations by the option a JPEG's EXIF gives it.
  gdk_pixbuf_remove_option(pb.get(), "orientation");
  const std::string o = std::to_string(orientation);
  if (!gdk_pixbuf_set_option(pb.get(), "orientation", o.c_str())) return pb;
  GdkPixbuf* turned = gdk_pixbuf_apply_embedded_orientation(pb.get());
  if (turned) return Pixbuf(turned);
  return pb;
}

std::optional<std::string> Encode(Pixbuf pb, int max_pixels) {
  if (!pb) return std::nullopt;
  const int w = gdk_pixbuf_get_width(pb.get());
  const int h = gdk_pixbuf_get_height(pb.get());
  if (w <= 0 || h <= 0) return std::nullopt;
  const double scale = std::min(1.0, static_cast<double>(max_pixels) / std::max(w, h));
  const int tw = std::max(1, static_cast<int>(w * scale + 0.5));
  const int th = std::max(1, static_cast<int>(h * scale + 0.5));
  Pixbuf small(scale < 1.0 ? gdk_pixbuf_scale_simple(pb.get(), tw, th, GDK_INTERP_BILINEAR)
                           : GDK_PIXBUF(g_object_ref(pb.get())));
  if (!small) return std::nullopt;
  // JPEG keeps no alpha: a picture with one is laid on white first.
  if (gdk_pixbuf_get_has_alpha(small.get())) {
    Pixbuf flat(
        gdk_pixbuf_composite_color_simple(small.get(), tw, th, GDK_INTERP_NEAREST, 255, 8, 0xffffffu, 0xffffffu));
    if (!flat) return std::nullopt;
    Pixbuf rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, tw, th));
    if (!rgb) return std::nullopt;
    gdk_pixbuf_copy_area(flat.get(), 0, 0, tw, th, rgb.get(), 0, 0);
    small = std::move(rgb);
  }
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(small.get(), &buf, &len, "jpeg", nullptr, "quality", "82", nullptr))
    return std::nullopt;
  std::string out(buf, len);
  g_free(buf);
  return out;
}

}  // namespace

std::optional<std::string> MakeThumbnail(const std::string& path, int max_pixels, bool previews_only) {
  InitExiv2();
  max_pixels = std::max(16, max_pixels);
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    long orientation = 1;
    try {
      auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
      if (it != image->exifData().end() && it->count() > 0) orientation = it->toLong();
    } catch (...) {
    }

    Exiv2::PreviewManager previews(*image);
    Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();  // smallest first
    // The smallest preview large enough; with none, the picture itself when gdk-pixbuf reads it
    // (a JPEG decodes at a fraction of its size cheaply); else the largest preview there is.
    std::vector<const Exiv2::PreviewProperties*> order;
    for (const auto& p : list) {
      if (static_cast<int>(std::max(p.width_, p.height_)) >= max_pixels) order.push_back(&p);
    }
    const std::string mime = image->mimeType();
    const bool self = !previews_only && (mime == "image/jpeg" || mime == "image/png");
    if (order.empty() && self) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(path.c_str(), max_pixels, max_pixels, TRUE, nullptr);
      if (pb) {
        // The file's own EXIF orientation comes with it, as the option gdk-pixbuf read.
        Pixbuf p(pb);
        GdkPixbuf* turned = gdk_pixbuf_apply_embedded_orientation(p.get());
        if (turned) p.reset(turned);
        if (auto out = Encode(std::move(p), max_pixels)) return out;
      }
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (std::find(order.begin(), order.end(), &*it) == order.end()) order.push_back(&*it);
    }
    for (const auto* p : order) {
      Exiv2::PreviewImage preview = previews.getPreviewImage(*p);
      Pixbuf pb = Decode(preview.pData(), preview.size());
      if (!pb) continue;
      if (auto out = Encode(Upright(std::move(pb), orientation), max_pixels)) return out;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace media
