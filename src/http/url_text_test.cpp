/*
 * Table-driven checks of how outside text appears in error messages: which bytes QuoteText
 * escapes, which part of a URL MaskUrlPassword replaces, and the two combined in QuoteUrl.
 */
#include "http/url_text.h"

#include <gtest/gtest.h>

namespace whk {
namespace {

TEST(QuoteTextTest, Table) {
  // The input is a std::string because one row holds a NUL byte: its explicit length of 3 keeps
  // the byte that a plain C string would end at.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"http://h/p?q=1", R"("http://h/p?q=1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},  // overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

TEST(MaskUrlPasswordTest, Table) {
  // An empty password is masked too, and an @ after the path, "?" or "#" starts no user
  // information, so those rows come back unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@h/p", "http://user:***@h/p"},
      {"https://user:@h:8443/", "https://user:***@h:8443/"},
      {"http://u:p:q@h", "http://u:***@h"},
      {"http://a@b:pw@h/x", "http://a@b:***@h/x"},  // the last @ ends the user information
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/p?next=u:p@x", "http://h/p?next=u:p@x"},
      {"http://h/p#u:p@x", "http://h/p#u:p@x"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"http://u:p@[::1", "http://u:***@[::1"},  // not a valid URL: still hidden
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.in), c.out) << c.in;
  // The line break comes out escaped, so the quoted URL stays on one line.
  EXPECT_EQ(QuoteUrl("http://u:p@h/\n"), R"("http://u:***@h/\n")");
}

}  // namespace
}  // namespace whk
