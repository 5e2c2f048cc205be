#include "base/oserror.h"

#include <string.h>

#include <cctype>

namespace morv::base {

std::string ErrnoText(int errnum) {
  // strerrordesc_np returns a static text and, unlike strerror, is
  // thread-safe and independent of the locale.
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::New(std::move(text));
}

}  // namespace morv::base
