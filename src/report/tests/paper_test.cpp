#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "report/report.h"

namespace report {
namespace {

TEST(PaperForLocaleName, letterOnlyForTheTerritoriesThatUseIt) {
  struct Case {
    const char* name;
    Paper want;
  };
  constexpr std::array cases = {
      Case{"en_US.UTF-8", Paper::kLetter},
      Case{"fr_CA.UTF-8", Paper::kLetter},
      Case{"es_MX", Paper::kLetter},
      Case{"fil_PH.UTF-8", Paper::kLetter},
      Case{"en_US@euro", Paper::kLetter},
      Case{"en_GB.UTF-8", Paper::kA4},
      Case{"de_DE.UTF-8@euro", Paper::kA4},
      Case{"es_ES", Paper::kA4},
      // A territory is two letters after the underscore: "USA" or a language alone is no territory.
      Case{"en_USA", Paper::kA4},
      Case{"en", Paper::kA4},
      Case{"C.UTF-8", Paper::kA4},
      Case{"POSIX", Paper::kA4},
      Case{"", Paper::kA4},
  };
  for (const auto& c : cases) EXPECT_EQ(PaperForLocaleName(c.name), c.want) << c.name;
}

// The environment's locale decides, LC_ALL over LC_PAPER over LANG; these locales are not installed
// on a build machine, so their names decide, as they do for a user whose locale is missing.
TEST(SystemPaper, followsLcAllThenLcPaperThenLang) {
  struct Case {
    const char* lc_all;
    const char* lc_paper;
    const char* lang;
    Paper want;
  };
  constexpr std::array cases = {
      Case{nullptr, nullptr, "en_US.UTF-8", Paper::kLetter},
      Case{nullptr, "de_DE.UTF-8", "en_US.UTF-8", Paper::kA4},
      Case{"en_CA.UTF-8", "de_DE.UTF-8", "en_GB.UTF-8", Paper::kLetter},
      Case{nullptr, nullptr, nullptr, Paper::kA4},
      // C is installed everywhere, and its paper is A4.
      Case{"C.UTF-8", nullptr, "en_US.UTF-8", Paper::kA4},
  };
  for (const auto& c : cases) {
    for (auto [var, value] : {std::pair{"LC_ALL", c.lc_all}, {"LC_PAPER", c.lc_paper}, {"LANG", c.lang}}) {
      if (value)
        setenv(var, value, 1);
      else
        unsetenv(var);
    }
    EXPECT_EQ(SystemPaper(), c.want) << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_paper ? c.lc_paper : "-") << " "
                                     << (c.lang ? c.lang : "-");
  }
  unsetenv("LC_ALL");
  unsetenv("LC_PAPER");
  unsetenv("LANG");
}

}  // namespace
}  // namespace report
