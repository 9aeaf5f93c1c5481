#include "media/testing.h"

#include <exiv2/exiv2.hpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

namespace media::samples {

std::string SolidJpeg(int width, int height, uint32_t rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  const bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", nullptr, "quality", "90", nullptr);
  g_object_unref(pb);
  if (!ok) return "";
  std::string out(buf, len);
  g_free(buf);
  return out;
}

namespace {

void Camera(Exiv2::ExifData& exif, const Sample& s) {
  if (!s.make.empty()) exif["Exif.Image.Make"] = s.make;
  if (!s.model.empty()) exif["Exif.Image.Model"] = s.model;
  if (!s.serial.empty()) exif["Exif.Photo.BodySerialNumber"] = s.serial;
  if (s.orientation > 0) exif["Exif.Image.Orientation"] = static_cast<uint16_t>(s.orientation);
}

}  // namespace

base::Status WriteJpeg(const std::string& path, const Sample& s) {
  const std::string jpeg = SolidJpeg(s.width, s.height, s.rgba);
  if (jpeg.empty()) return base::Fail("cannot encode the sample");
  if (!(std::ofstream(path, std::ios::binary) << jpeg)) return base::Fail("cannot write " + path);
  try {
    auto image = Exiv2::ImageFactory::open(path);
    Exiv2::ExifData exif;
    Camera(exif, s);
    if (s.thumb_width > 0) {
      const std::string thumb = SolidJpeg(s.thumb_width, s.thumb_height, s.thumb_rgba);
      Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.data()),
                                              static_cast<long>(thumb.size()));
    }
    image->setExifData(exif);
    image->writeMetadata();
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot write the sample's EXIF: ") + e.what());
  }
  return {};
}

namespace {

// A little-endian TIFF of 8 by 8 grey pixels in one uncompressed strip: the smallest file libexiv2
// opens as a TIFF, to which it then writes the rest.
std::string MinimalTiff() {
  std::string t = std::string("II*\0", 4);
  auto u16 = [&t](uint16_t v) {
    t.push_back(static_cast<char>(v & 0xff));
    t.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&u16](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xffff));
    u16(static_cast<uint16_t>(v >> 16));
  };
  constexpr uint16_t kShort = 3, kLong = 4;
  constexpr uint16_t kEntries = 9;
  const uint32_t pixels_at = 8 + 2 + kEntries * 12 + 4;
  u32(8);
  u16(kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == kShort) {
      u16(static_cast<uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  entry(254, kLong, 0);          // NewSubfileType: the main image
  entry(256, kShort, 8);         // ImageWidth
  entry(257, kShort, 8);         // ImageLength
  entry(258, kShort, 8);         // BitsPerSample
  entry(259, kShort, 1);         // Compression: none
  entry(262, kShort, 1);         // PhotometricInterpretation: black is zero
  entry(273, kLong, pixels_at);  // StripOffsets
  entry(278, kShort, 8);         // RowsPerStrip
  entry(279, kLong, 64);         // StripByteCounts
  u32(0);                        // no next IFD
  t += std::string(64, '\x80');
  return t;
}

}  // namespace

base::Status WriteRawLike(const std::string& path, const Sample& s) {
  if (!(std::ofstream(path, std::ios::binary) << MinimalTiff())) return base::Fail("cannot write " + path);
  try {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    Camera(exif, s);
    if (s.thumb_width > 0) {
      // The preview as the first sub-image, the way raw files keep theirs.
      const std::string preview = SolidJpeg(s.thumb_width, s.thumb_height, s.thumb_rgba);
      exif["Exif.SubImage1.NewSubfileType"] = uint32_t{1};
      exif["Exif.SubImage1.ImageWidth"] = static_cast<uint32_t>(s.thumb_width);
      exif["Exif.SubImage1.ImageLength"] = static_cast<uint32_t>(s.thumb_height);
      exif["Exif.SubImage1.Compression"] = uint16_t{6};
      exif["Exif.SubImage1.JPEGInterchangeFormatLength"] = static_cast<uint32_t>(preview.size());
      exif["Exif.SubImage1.JPEGInterchangeFormat"] = uint32_t{0};
      exif["Exif.SubImage1.JPEGInterchangeFormat"].setDataArea(reinterpret_cast<const Exiv2::byte*>(preview.data()),
                                                               static_cast<long>(preview.size()));
    }
    image->setExifData(exif);
    image->writeMetadata();
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot write the raw-like sample: ") + e.what());
  }
  return {};
}

}  // namespace media::samples
