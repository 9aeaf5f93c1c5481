#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>

#include "media/media.h"
#include "media/testing.h"
#include "testing/testing.h"

namespace media {
namespace {

// What a thumbnail is: its size and the colour at its centre.
struct Look {
  int width = 0;
  int height = 0;
  uint32_t rgb = 0;
};
Look LookAt(const std::string& jpeg) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  Look out;
  if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
    out.width = gdk_pixbuf_get_width(pb);
    out.height = gdk_pixbuf_get_height(pb);
    const guchar* p = gdk_pixbuf_read_pixels(pb) + (out.height / 2) * gdk_pixbuf_get_rowstride(pb) +
                      (out.width / 2) * gdk_pixbuf_get_n_channels(pb);
    out.rgb = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  g_object_unref(loader);
  return out;
}
// Near enough after JPEG's losses.
bool Near(uint32_t got, uint32_t want_rgba) {
  for (int shift : {16, 8, 0}) {
    const int g = static_cast<int>((got >> shift) & 0xff);
    const int w = static_cast<int>((want_rgba >> (shift + 8)) & 0xff);
    if (std::abs(g - w) > 24) return false;
  }
  return true;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir;
};

// The picture comes from the smallest source that is large enough, and is turned upright.
TEST_F(ThumbnailTest, takesTheSmallestLargeEnoughSourceAndTurnsItUpright) {
  media::samples::Sample s;  // red 640x480, green thumbnail 160x120
  ASSERT_TRUE(media::samples::WriteJpeg(dir / "a.jpg", s));
  media::samples::Sample turned = s;
  turned.orientation = 6;  // the camera was held on its side
  ASSERT_TRUE(media::samples::WriteJpeg(dir / "b.jpg", turned));
  media::samples::Sample raw = s;
  raw.thumb_width = 400;
  raw.thumb_height = 300;
  raw.thumb_rgba = 0x1c71d8ff;
  ASSERT_TRUE(media::samples::WriteRawLike(dir / "c.cr2", raw));
  raw.orientation = 8;
  ASSERT_TRUE(media::samples::WriteRawLike(dir / "d.nef", raw));

  struct Case {
    const char* name;
    int max;
    Look want;
  };
  const Case cases[] = {
      // The thumbnail is too small for 320: the JPEG itself, scaled.
      {"a.jpg", 320, {320, 240, 0xc01c28ff}},
      // Small enough for 100: the embedded thumbnail.
      {"a.jpg", 100, {100, 75, 0x1b8553ff}},
      {"b.jpg", 320, {240, 320, 0xc01c28ff}},
      {"b.jpg", 100, {75, 100, 0x1b8553ff}},
      // A raw file's preview, the only picture there is, turned as the file says.
      {"c.cr2", 320, {320, 240, 0x1c71d8ff}},
      {"d.nef", 320, {240, 320, 0x1c71d8ff}},
  };
  // From the previews alone the JPEG gives its small thumbnail, scaled no larger than it is.
  auto small = MakeThumbnail(dir / "a.jpg", 320, /*previews_only=*/true);
  ASSERT_TRUE(small);
  EXPECT_EQ(LookAt(*small).width, 160);
  EXPECT_TRUE(Near(LookAt(*small).rgb, 0x1b8553ff));
  for (const auto& c : cases) {
    auto jpeg = MakeThumbnail(dir / c.name, c.max);
    ASSERT_TRUE(jpeg) << c.name;
    const Look got = LookAt(*jpeg);
    EXPECT_EQ(got.width, c.want.width) << c.name << " " << c.max;
    EXPECT_EQ(got.height, c.want.height) << c.name << " " << c.max;
    EXPECT_TRUE(Near(got.rgb, c.want.rgb)) << c.name << " " << c.max << std::hex << " " << got.rgb;
  }
}

TEST_F(ThumbnailTest, nothingForFilesWithoutAPictureAndNeverAnError) {
  media::samples::Sample no_preview;
  no_preview.thumb_width = 0;
  ASSERT_TRUE(media::samples::WriteRawLike(dir / "nopreview.cr2", no_preview));
  // A raw file whose preview's bytes are garbage.
  media::samples::Sample s;
  ASSERT_TRUE(media::samples::WriteRawLike(dir / "broken.arw", s));
  {
    std::fstream f(dir / "broken.arw", std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t soi = bytes.find("\xff\xd8\xff");
    ASSERT_NE(soi, std::string::npos);
    f.seekp(static_cast<std::streamoff>(soi));
    f << std::string(200, '\x42');
  }
  std::ofstream(dir / "garbage.jpg", std::ios::binary) << std::string(5000, '\x33');
  std::ofstream(dir / "truncated.jpg", std::ios::binary) << media::samples::SolidJpeg(64, 64, 0xffffffff).substr(0, 20);
  std::ofstream(dir / "clip.mov", std::ios::binary) << std::string(
                                                           "\0\0\0\x14"
                                                           "ftypqt  ",
                                                           12)
                                                    << std::string(64, '\0');
  std::ofstream(dir / "empty.jpg", std::ios::binary);
  for (const char* name :
       {"nopreview.cr2", "broken.arw", "garbage.jpg", "truncated.jpg", "clip.mov", "empty.jpg", "gone.jpg"}) {
    EXPECT_FALSE(MakeThumbnail(dir / name)) << name;
  }
}

TEST_F(ThumbnailTest, cacheKeepsPicturesAndTheirAbsenceByHash) {
  ThumbnailCache cache(dir / "thumbs");
  const std::string h1 = "0123456789abcdef0123456789abcdef", h2 = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(cache.Get(h1).state, ThumbnailCache::State::kMissing);
  ASSERT_TRUE(cache.Put(h1, std::string("jpeg bytes")));
  ASSERT_TRUE(cache.Put(h2, std::nullopt));
  EXPECT_EQ(cache.Get(h1).state, ThumbnailCache::State::kPicture);
  EXPECT_EQ(cache.Get(h1).jpeg, "jpeg bytes");
  EXPECT_EQ(cache.Get(h2).state, ThumbnailCache::State::kNone);
  // A hash is only ever a name inside the cache.
  for (const char* bad : {"../../etc/passwd", "", "01/../../x", "abc"}) {
    EXPECT_EQ(cache.Get(bad).state, ThumbnailCache::State::kMissing) << bad;
    EXPECT_FALSE(cache.Put(bad, std::string("x"))) << bad;
  }
  std::string out;
  ASSERT_TRUE(quorvel::testing::Run("find " + cache.folder() + " -type f | sort", &out));
  EXPECT_EQ(out, cache.folder() + "/01/" + h1 + ".jpg\n" + cache.folder() + "/fe/" + h2 + ".none\n");
}

}  // namespace
}  // namespace media
