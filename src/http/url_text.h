// Texts that show URLs and other outside strings inside error messages.
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"

namespace whk {

// `url` with the password of its user information replaced by "***"
// ("http://u:secret@h/p" -> "http://u:***@h/p"). Works on the text alone, so it also hides
// the password of a URL that cannot be parsed. Text without a password is returned as is.
std::string MaskUrlPassword(std::string_view url);

// QuoteText(MaskUrlPassword(url)): how every error text shows a URL.
std::string QuoteUrl(std::string_view url);

}  // namespace whk
