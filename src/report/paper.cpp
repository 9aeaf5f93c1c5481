#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstdlib>
#include <string>

#include "report/report.h"

namespace report {

std::string_view PaperName(Paper p) { return p == Paper::kLetter ? "Letter" : "A4"; }

Paper PaperForLocaleName(std::string_view name) {
  // language[_TERRITORY][.codeset][@modifier]
  const size_t under = name.find('_');
  if (under == std::string_view::npos) return Paper::kA4;
  std::string_view territory = name.substr(under + 1);
  territory = territory.substr(0, territory.find_first_of(".@"));
  static constexpr std::array<std::string_view, 15> kLetter = {"US", "CA", "MX", "CL", "CO", "CR", "DO", "SV",
                                                               "GT", "HN", "NI", "PA", "PH", "PR", "VE"};
  for (std::string_view t : kLetter) {
    if (territory == t) return Paper::kLetter;
  }
  return Paper::kA4;
}

Paper SystemPaper() {
  std::string name;
  for (const char* var : {"LC_ALL", "LC_PAPER", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) {
      name = v;
      break;
    }
  }
  // The locale's own definition when it is installed: newlocale leaves the process's locale alone,
  // where setlocale would change it under every other thread.
  if (locale_t loc = newlocale(LC_PAPER_MASK, name.c_str(), static_cast<locale_t>(nullptr))) {
    // The C library hands the paper's height in millimetres as a word in the pointer's place.
    union {
      const char* string;
      unsigned int word;
    } height{};
    height.string = nl_langinfo_l(_NL_PAPER_HEIGHT, loc);
    freelocale(loc);
    if (height.word == 279) return Paper::kLetter;
    if (height.word == 297) return Paper::kA4;
  }
  return PaperForLocaleName(name);
}

}  // namespace report
