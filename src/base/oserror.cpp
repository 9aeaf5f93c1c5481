#include "base/oserror.h"

#include <cctype>
#include <cstring>

namespace base {

namespace {

// The system's texts start with a capital; messages here read as one lower-case sentence. A text
// that starts with an acronym ("RFS specific error") keeps it.
void LowerFirst(std::string& text) {
  if (text.empty() || (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) return;
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
}

Error Worded(std::string_view op, std::string_view path, std::string reason) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return Error(std::move(msg));
}

}  // namespace

std::string ErrnoText(int errnum) {
  // strerrordesc_np returns a constant text (no shared buffer), so this is safe on any thread.
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "errno " + std::to_string(errnum);
  LowerFirst(text);
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) { return Worded(op, path, ErrnoText(errnum)); }

Error OsError(std::string_view op, std::string_view path, const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return OsError(op, path, ec.value());
  }
  std::string reason = ec.message();
  LowerFirst(reason);
  return Worded(op, path, std::move(reason));
}

}  // namespace base
