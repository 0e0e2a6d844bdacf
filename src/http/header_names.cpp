/*
 * Spells, checks and searches header text byte by byte with ASCII rules, so the locale plays no
 * part. CanonicalHeaderName changes a name only once IsValidHeaderName accepts it, and that check
 * rests on IsTokenChar. HeaderValueHasToken folds case on both sides while comparing.
 */
#include "http/header_names.h"

namespace whk {
namespace {

// Bytes from 0x80 up match no case, so a name with UTF-8 letters isn't valid.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsValidHeaderName(name)) return std::string(name);
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // A dash makes the next character upper case, even after another dash: "x--y-" becomes
    // "X--Y-".
    upper = c == '-';
  }
  return canonical;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
    // control bytes.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

bool HeaderValueHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
      element.remove_prefix(1);
    }
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
      element.remove_suffix(1);
    }
    // Equal sizes keep the indexing below in bounds and stop "closed" from matching "close".
    if (element.size() != token.size()) continue;
    bool same = true;
    for (size_t i = 0; i < token.size() && same; ++i) {
      same = AsciiLower(element[i]) == AsciiLower(token[i]);
    }
    if (same) return true;
  }
  return false;
}

}  // namespace whk
