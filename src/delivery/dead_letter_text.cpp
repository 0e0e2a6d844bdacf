#include "delivery/dead_letter_text.h"

#include "http/url_text.h"

namespace whk {

std::string DeadLetterErrorText(std::string_view error) {
  // Mask the password of every "scheme://user:password@" in the text, whether or not the
  // text around it is a well-formed URL.
  std::string masked;
  size_t pos = 0;
  for (size_t scheme; (scheme = error.find("://", pos)) != std::string_view::npos;) {
    const size_t start = scheme + 3;
    size_t end = error.find_first_of("/ \"'\t\r\n?#", start);
    if (end == std::string_view::npos) end = error.size();
    masked.append(error.substr(pos, start - pos));
    masked +=
        MaskUrlPassword(std::string("x://").append(error.substr(start, end - start))).substr(4);
    pos = end;
  }
  masked.append(error.substr(pos));
  if (masked.size() <= kDeadLastErrorLimit) return masked;
  size_t cut = kDeadLastErrorLimit;
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  masked.resize(cut);
  return masked;
}

}  // namespace whk
