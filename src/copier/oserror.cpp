#include <cctype>
#include <cstring>
#include <string>

#include "copier/internal.h"

namespace copier {

std::string errnoText(int errnum) {
  // strerrordesc_np returns a constant text (no shared buffer), so this is safe on any thread.
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "errno " + std::to_string(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(errnum);
  return base::Error(std::move(msg));
}

}  // namespace copier
