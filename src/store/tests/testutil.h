// A temporary folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/testing.h"

namespace store::testing {

class TempDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }
  quorvel::testing::TempDir folder_;
  const std::string& dir_ = folder_.path();
};

}  // namespace store::testing
