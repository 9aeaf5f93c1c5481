// Sample photo files that tests make for themselves, written with gdk-pixbuf and libexiv2's own
// API: a JPEG with an EXIF block and an embedded thumbnail, and a small TIFF-based raw-like file
// whose only picture is an embedded JPEG preview. For tests only.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace media::samples {

struct Sample {
  int width = 640;
  int height = 480;
  uint32_t rgba = 0xc01c28ff;  // the picture's one colour
  std::string make = "Canon";
  std::string model = "Canon EOS R5";
  std::string serial = "012345670123";  // Exif.Photo.BodySerialNumber; "" for none
  int orientation = 1;                  // Exif.Image.Orientation; 0 for none
  // The embedded thumbnail (JPEG) or preview (raw-like): its size and colour; 0 wide for none.
  int thumb_width = 160;
  int thumb_height = 120;
  uint32_t thumb_rgba = 0x1b8553ff;
};

// A JPEG file of one colour with EXIF (make, model, serial, orientation) and its thumbnail.
base::Status WriteJpeg(const std::string& path, const Sample& s);
// A TIFF file that stands for a camera's raw file: an 8-by-8 main image and, as its first
// sub-image, a JPEG preview of the sample's thumbnail size and colour, with the sample's EXIF.
base::Status WriteRawLike(const std::string& path, const Sample& s);
// A one-colour JPEG of the given size, as bytes.
std::string SolidJpeg(int width, int height, uint32_t rgba);

}  // namespace media::samples
