#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "media/media.h"
#include "media/testing.h"
#include "testing/testing.h"

namespace media {
namespace {

TEST(CameraName, namesTheMakeOnceAndTheSerialByItsTail) {
  struct Case {
    Camera camera;
    const char* name;
    const char* text;
  };
  const std::array cases = {
      Case{{"Canon", "Canon EOS R5", "012345670123"}, "Canon EOS R5", "Canon EOS R5 \u00b7 \u20260123"},
      Case{{"NIKON CORPORATION", "NIKON Z 6_2", "3012345"}, "NIKON Z 6_2", "NIKON Z 6_2 \u00b7 \u20262345"},
      Case{{"SONY", "ILCE-7M4", ""}, "SONY ILCE-7M4", "SONY ILCE-7M4"},
      Case{{"FUJIFILM", "X-T4", "12"}, "FUJIFILM X-T4", "FUJIFILM X-T4 \u00b7 12"},
      Case{{"", "", "9876"}, "", "serial 9876"},
      Case{{"", "", ""}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CameraName(c.camera), c.name) << c.camera.Model;
    EXPECT_EQ(CameraText(c.camera), c.text) << c.camera.Model;
  }
}

class ReadCameraTest : public ::testing::Test {
 protected:
  ::testing::AssertionResult Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return ::testing::AssertionSuccess();
  }
  quorvel::testing::TempDir dir;
};

TEST_F(ReadCameraTest, readsMakeModelAndSerialFromJpegAndRawLikeFiles) {
  media::samples::Sample s;
  ASSERT_TRUE(media::samples::WriteJpeg(dir / "IMG_0001.JPG", s));
  ASSERT_TRUE(media::samples::WriteRawLike(dir / "IMG_0002.CR2", s));
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.CR2"}) {
    auto c = ReadCamera(dir / name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(*c, (Camera{"Canon", "Canon EOS R5", "012345670123"})) << name;
  }
}

TEST_F(ReadCameraTest, nothingForFilesWithoutACamera) {
  media::samples::Sample none;
  none.make = none.model = none.serial = "";
  none.orientation = 0;
  none.thumb_width = 0;
  ASSERT_TRUE(media::samples::WriteJpeg(dir / "plain.jpg", none));
  media::samples::Sample zeros;
  zeros.serial = "0000000000";
  ASSERT_TRUE(media::samples::WriteJpeg(dir / "zeros.jpg", zeros));
  Write(dir / "noexif.jpg", media::samples::SolidJpeg(32, 32, 0xffffffff));
  Write(dir / "broken.cr3", std::string(4096, '\x17'));
  Write(dir / "empty.nef", "");
  Write(dir / "clip.mp4", std::string("\0\0\0\x18"
                                      "ftypmp42",
                                      12) +
                              std::string(100, '\0'));
  for (const char* name : {"plain.jpg", "noexif.jpg", "broken.cr3", "empty.nef", "clip.mp4", "missing.jpg"}) {
    EXPECT_FALSE(ReadCamera(dir / name)) << name;
  }
  // A serial of zeros names no body.
  auto z = ReadCamera(dir / "zeros.jpg");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Serial, "");
  EXPECT_EQ(z->Model, "Canon EOS R5");
}

}  // namespace
}  // namespace media
