#include "base/oserror.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  // strerrordesc_np returns a constant text (no shared buffer), so this is safe on any thread.
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "errno " + std::to_string(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

}  // namespace base
