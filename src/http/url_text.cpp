#include "http/url_text.h"

namespace whk {

std::string MaskUrlPassword(std::string_view url) {
  size_t authority = url.find("://");
  if (authority != std::string_view::npos) {
    authority += 3;
  } else if (url.substr(0, 2) == "//") {
    authority = 2;
  } else {
    return std::string(url);
  }
  const size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(
      authority, authority_end == std::string_view::npos ? url.npos : authority_end - authority);
  const size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, authority + colon + 1));
  masked += "***";
  masked.append(url.substr(authority + at));
  return masked;
}

std::string QuoteUrl(std::string_view url) { return QuoteText(MaskUrlPassword(url)); }

}  // namespace whk
