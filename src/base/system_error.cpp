#include "base/system_error.h"

#include <cctype>
#include <cstring>

namespace whk {

std::string SystemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemErrorText(errnum);
  return text;
}

}  // namespace whk
