#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cctype>
#include <mutex>

#include "base/text.h"
#include "media/internal.h"
#include "media/media.h"

namespace media {

void InitExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
  });
}

namespace {

std::string FirstWord(std::string_view s) { return std::string(s.substr(0, s.find(' '))); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (prefix.empty() || s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The tag's value as trimmed text; "" when the tag is missing or its key unknown to this libexiv2.
std::string Tag(const Exiv2::ExifData& exif, const char* key) {
  try {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) return "";
    return base::TrimSpace(it->toString());
  } catch (...) {
    return "";
  }
}

// The extension after the last dot of the last element, in lower case; "" for none.
std::string Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool OneOf(const std::string& ext, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

}  // namespace

bool IsPhoto(std::string_view path) {
  return OneOf(Extension(path), {"jpg", "jpeg", "heic", "heif", "hif", "png", "tif", "tiff", "dng", "cr2",
                                 "cr3", "crw",  "nef",  "nrw",  "arw", "srf", "sr2", "raf",  "orf", "rw2",
                                 "pef", "srw",  "x3f",  "3fr",  "iiq", "erf", "mos", "mrw",  "kdc", "insp"});
}

bool IsVideo(std::string_view path) {
  return OneOf(Extension(path), {"mov", "mp4", "m4v", "avi", "mts", "m2ts", "mxf", "braw", "r3d", "crm", "insv"});
}

std::string CameraName(const Camera& c) {
  const std::string make = base::TrimSpace(c.Make);
  const std::string model = base::TrimSpace(c.Model);
  if (model.empty()) return make;
  if (make.empty() || StartsWithNoCase(model, FirstWord(make))) return model;
  // "NIKON CORPORATION" and the like: the company's first word is the name people use.
  return FirstWord(make) + " " + model;
}

std::string CameraText(const Camera& c) {
  std::string name = CameraName(c);
  if (c.Serial.empty()) return name;
  const std::string tail = c.Serial.size() > 4 ? "\u2026" + c.Serial.substr(c.Serial.size() - 4) : c.Serial;
  if (name.empty()) return "serial " + tail;
  return name + " \u00b7 " + tail;
}

std::optional<Camera> ReadCamera(const std::string& path) {
  InitExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return std::nullopt;
    Camera c;
    c.Make = Tag(exif, "Exif.Image.Make");
    c.Model = Tag(exif, "Exif.Image.Model");
    c.Serial = Tag(exif, "Exif.Photo.BodySerialNumber");
    if (c.Serial.empty()) {
      // libexiv2's own list of the makers' serial tags, then those it leaves out.
      if (auto it = Exiv2::serialNumber(exif); it != exif.end()) c.Serial = base::TrimSpace(it->toString());
    }
    static constexpr std::array kMore = {"Exif.Image.CameraSerialNumber", "Exif.Nikon3.SerialNumber",
                                         "Exif.Canon.SerialNumber",       "Exif.Panasonic.InternalSerialNumber",
                                         "Exif.Pentax.SerialNumber",      "Exif.OlympusEq.SerialNumber",
                                         "Exif.Fujifilm.SerialNumber",    "Exif.Sigma.SerialNumber"};
    for (const char* key : kMore) {
      if (!c.Serial.empty()) break;
      c.Serial = Tag(exif, key);
    }
    // A camera that writes zeros or nothing but spaces has no serial to go by.
    if (c.Serial.find_first_not_of("0 ") == std::string::npos) c.Serial.clear();
    if (c.Make.empty() && c.Model.empty()) return std::nullopt;
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace media
