/*
 * Prepares text and URLs for messages: it puts a string in double quotes, escaping control
 * characters and malformed UTF-8, and replaces the password in a URL with three asterisks.
 * QuoteUrl chains the two steps and masks first, so the search for the password runs on the raw
 * URL and not on escaped text. Nothing is kept between calls.
 */
#include "webhooks/url_text.h"

#include <cstdint>

namespace whk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

// Length of the valid UTF-8 sequence starting at text[i] (2 to 4), or 0 when the bytes
// there do not form one. Rejects overlong forms, surrogates and values above U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t& code_point) {
  // Where char is signed, bytes from 0x80 up would be negative and miss the ranges below without
  // this cast.
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t minimum;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, minimum = 0x80, code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, minimum = 0x800, code_point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[i + length - 1]; a sequence cut off by the
  // end of the text counts as malformed.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 82 ac the value goes 0x2, 0x82, 0x20ac.
    code_point = (code_point << 6) | (b & 0x3f);
  }
  // The lead byte alone does not rule out overlong forms: e0 80 80 decodes to 0, below the
  // three-byte minimum of 0x800.
  if (code_point < minimum || code_point > 0x10ffff) return 0;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
  return length;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            AppendHexByte(out, "\\x", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const size_t length = Utf8SequenceLength(text, i, code_point);
    if (length == 0) {
      // Only the bad byte is consumed, so a valid character right after it is still read as
      // itself.
      AppendHexByte(out, "\\x", b);
      ++i;
    } else if (code_point < 0xa0) {
      AppendHexByte(out, "\\u00", static_cast<unsigned char>(code_point));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string MaskUrlPassword(std::string_view url) {
  size_t authority = url.find("://");
  if (authority != std::string_view::npos) {
    authority += 3;
  } else if (url.substr(0, 2) == "//") {
    authority = 2;
  } else {
    return std::string(url);
  }
  // Stopping at the path, query or fragment keeps an '@' further on from being taken for the end
  // of the credentials.
  const size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(
      authority, authority_end == std::string_view::npos ? url.npos : authority_end - authority);
  // The last '@' ends the credentials and the first colon ends the user, so u:p@q:r@h becomes
  // u:***@h.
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
