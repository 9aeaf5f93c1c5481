// What the files of a card show: the camera that made them, from their EXIF, and small pictures
// of them, from the previews that photo files carry. Nothing here fails a backup or a report: a
// file without EXIF, with a broken preview or of a kind no library here reads simply gives nothing.
//
// Every function that reads a file does so itself, with ordinary blocking calls: a caller whose file
// lies on a card or a drive runs it under the drive guard (fsprobe::DoTimeout). All are safe to call
// from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace media {

// A photo (JPEG, HEIF, PNG, TIFF or a camera's raw file) or a video clip, by the name's extension
// in any case; sidecars, catalogues and a camera's index files are neither.
bool IsPhoto(std::string_view path);
bool IsVideo(std::string_view path);

// The camera body that made a file.
struct Camera {
  std::string Make;    // "Canon"
  std::string Model;   // "Canon EOS R5"
  std::string Serial;  // the body's serial number; "" when the file does not name it
  bool Empty() const { return Make.empty() && Model.empty() && Serial.empty(); }
  bool operator==(const Camera&) const = default;
};

// The camera's name as people say it: the model, after the make unless the model already starts
// with the make's first word ("Canon EOS R5", "NIKON Z 6_2", "FUJIFILM X-T4", "SONY ILCE-7M4").
std::string CameraName(const Camera& c);
// The name and the serial's last four characters: "Canon EOS R5 · …0123"; the name alone without a
// serial; "" for an empty camera.
std::string CameraText(const Camera& c);

// The camera that made the file, from its EXIF: Make, Model, and the serial from
// Exif.Photo.BodySerialNumber, else the maker's own tag (Canon, Nikon, Sony, Fujifilm, Olympus,
// Panasonic, Pentax, and DNG's CameraSerialNumber). Values are trimmed; nullopt when the file has no
// EXIF naming a camera or is not an image libexiv2 reads.
std::optional<Camera> ReadCamera(const std::string& path);

// The longer side of a thumbnail, in pixels.
inline constexpr int kThumbnailPixels = 320;

// A thumbnail of the picture in the file, as JPEG bytes, its longer side at most max_pixels and
// upright by the file's EXIF orientation: from the smallest embedded preview that is at least that
// large, else from a JPEG or PNG file itself, else from its largest preview. nullopt when the file
// holds no picture that can be decoded (a video, a broken or missing preview, not an image).
// previews_only: from the embedded previews alone, never the whole picture (what a card allows
// cheaply: a JPEG's EXIF thumbnail lies in its first kilobytes).
std::optional<std::string> MakeThumbnail(const std::string& path, int max_pixels = kThumbnailPixels,
                                         bool previews_only = false);

// Thumbnails kept in a folder by the hash of the file they show (the copies of one file share it):
// <folder>/<first two hex digits>/<hash>.jpg, or <hash>.none for a file that has no picture to show,
// so that it is not tried again. Safe to use from several threads and processes: each file is
// written whole under a temporary name and renamed into place.
class ThumbnailCache {
 public:
  explicit ThumbnailCache(std::string folder) : folder_(std::move(folder)) {}

  enum class State { kMissing, kNone, kPicture };
  struct Entry {
    State state = State::kMissing;
    std::string jpeg;  // for kPicture
  };
  // What the cache holds for the hash; kMissing also for a hash that is not hexadecimal text.
  Entry Get(std::string_view hash) const;
  // Keeps the thumbnail (or, for nullopt, the fact that there is none). Fails for a hash that is not
  // hexadecimal text and when the folder cannot be written.
  base::Status Put(std::string_view hash, const std::optional<std::string>& jpeg) const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace media
