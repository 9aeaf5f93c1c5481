/*
 * Checks, without touching a disk, how raw platform facts become a Volume and how volumes, events
 * and entries look as JSON. The derivation test runs a table of cases through VolumeFromFacts,
 * with Facts and Want filling in the values all rows share. The JSON test compares the exact text,
 * then feeds the volume part back through VolumeFromJson.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/json.h"
#include "card/card.h"

namespace card {
namespace {

struct DeriveCase {
  const char* what;
  platform::VolumeFacts facts;
  Volume want;
};

// Total and size differ in the rows that set both (10 and 20), so the expected capacity shows
// which one was used. SolidState keeps its default here and is checked separately below.
platform::VolumeFacts Facts(std::string volume_uuid, std::string disk_uuid, int64_t total, int64_t size, bool internal,
                            bool removable_media, bool removable, bool ejectable) {
  platform::VolumeFacts f;
  f.VolumeName = "EOS_DIGITAL";
  f.VolumeUUID = std::move(volume_uuid);
  f.DiskUUID = std::move(disk_uuid);
  f.TotalSize = total;
  f.Size = size;
  f.Internal = internal;
  f.RemovableMedia = removable_media;
  f.Removable = removable;
  f.Ejectable = ejectable;
  f.MountPoint = "/vols/EOS_DIGITAL";
  return f;
}

Volume Want(std::string uuid, int64_t capacity, bool removable, bool internal) {
  return Volume{"/vols/EOS_DIGITAL", "EOS_DIGITAL", std::move(uuid), capacity, removable, internal, false};
}

TEST(VolumeFromFacts, derivesUuidCapacityAndTheRemovableAndInternalFlags) {
  // The internal rows differ in one flag each: a removable disk or medium clears Internal, while
  // being merely ejectable sets Removable and leaves Internal true.
  const std::array cases{
      DeriveCase{"volume uuid wins", Facts("V-1", "D-1", 10, 20, false, true, false, false),
                 Want("V-1", 10, true, false)},
      DeriveCase{"disk uuid stands in", Facts("", "D-1", 10, 20, false, false, true, false),
                 Want("D-1", 10, true, false)},
      DeriveCase{"no uuid at all", Facts("", "", 10, 20, false, false, false, true), Want("", 10, true, false)},
      DeriveCase{"device size when no total", Facts("V", "", 0, 20, false, false, false, false),
                 Want("V", 20, false, false)},
      DeriveCase{"internal but removable", Facts("V", "", 10, 0, true, false, true, false), Want("V", 10, true, false)},
      DeriveCase{"internal but removable medium", Facts("V", "", 10, 0, true, true, false, false),
                 Want("V", 10, true, false)},
      DeriveCase{"internal and only ejectable", Facts("V", "", 10, 0, true, false, false, true),
                 Want("V", 10, true, true)},
      DeriveCase{"internal fixed disk", Facts("V", "", 10, 0, true, false, false, false), Want("V", 10, false, true)},
  };
  // These facts have a mount point, so "/asked" must not appear in the result; `what` names the
  // row that failed.
  for (const auto& c : cases) EXPECT_EQ(VolumeFromFacts(c.facts, "/asked"), c.want) << c.what;

  // With no mount point in the facts, the path asked for is used instead.
  platform::VolumeFacts bare;
  bare.SolidState = true;
  EXPECT_EQ(VolumeFromFacts(bare, "/asked"), (Volume{"/asked", "", "", 0, false, false, true}));
}

TEST(VolumeJson, writesTheKeysInOrderAndReadsThemBack) {
  const Volume v{"/vols/A & B", "A & B", "U", 5000000000, true, false, true};
  const base::Json j = VolumeEvent{true, v, "8:17"};
  EXPECT_EQ(base::EncodeJSON(j).value(),
            R"({"mounted":true,"volume":{"path":"/vols/A \u0026 B","name":"A \u0026 B","uuid":"U",)"
            R"("capacity":5000000000,"removable":true,"internal":false,"solidState":true},"device":"8:17"})");
  EXPECT_EQ(VolumeFromJson(j["volume"]).value(), v);
  // Members that are absent keep the defaults of Volume; only a present one of the wrong type is
  // an error.
  EXPECT_EQ(VolumeFromJson(base::Json{{"path", "/p"}}).value(), (Volume{"/p", "", "", 0, false, false, false}));
  auto bad = VolumeFromJson(base::Json{{"capacity", "big"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid volume: capacity has the wrong type");
  EXPECT_FALSE(VolumeFromJson(base::Json::array()).has_value());
  EXPECT_EQ(base::EncodeJSON(base::Json(Entry{"DCIM/A.JPG", 3, 7})).value(),
            R"({"relPath":"DCIM/A.JPG","size":3,"mtime":7})");
}

}  // namespace
}  // namespace card
