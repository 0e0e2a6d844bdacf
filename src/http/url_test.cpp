#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace whk {
namespace {

TEST(UrlTest, ParsesParts) {
  Result<Url> url = Url::Parse("https://us%65r:p%40ss@Api.Example.com:8443/a/../b?q=1#frag");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->IsHttp());
  EXPECT_EQ(url->host(), "Api.Example.com");
  EXPECT_EQ(url->hostname(), "api.example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->EffectivePort(), 8443);
  EXPECT_EQ(url->HostHeader(), "Api.Example.com:8443");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->WithoutUserinfo(), "https://Api.Example.com:8443/a/../b?q=1");
  EXPECT_EQ(url->text(), "https://us%65r:p%40ss@Api.Example.com:8443/a/../b?q=1#frag");

  Result<Url> plain = Url::Parse("http://[::1]/x");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host(), "[::1]");
  EXPECT_EQ(plain->hostname(), "::1");
  EXPECT_EQ(plain->HostHeader(), "[::1]");
  EXPECT_EQ(plain->EffectivePort(), 80);
  EXPECT_FALSE(plain->user().has_value());

  Result<Url> user_only = Url::Parse("http://bob@h/");
  ASSERT_TRUE(user_only.ok());
  EXPECT_EQ(user_only->user(), "bob");
  EXPECT_FALSE(user_only->password().has_value());
}

TEST(UrlTest, OtherSchemesAreKeptForLater) {
  const struct {
    const char* text;
    const char* scheme;
  } cases[] = {{"", ""},
               {"example.com/hook", ""},
               {"://x", ""},
               {"FTP://h/x", "ftp"},
               {"mailto:a@b", "mailto"}};
  for (const auto& c : cases) {
    Result<Url> url = Url::Parse(c.text);
    ASSERT_TRUE(url.ok()) << c.text;
    EXPECT_FALSE(url->IsHttp()) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->text(), c.text);
  }
}

TEST(UrlTest, ParseErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://[::1", R"(parse "http://[::1": Bad IPv6 address)"},
      {"http://h/ok%zz", R"(parse "http://h/ok%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/?q=%", R"(parse "http://h/?q=%": invalid URL escape "%")"},
      {"http://u:se%zzcret@h/",
       R"(parse "http://u:***@h/": invalid URL escape in user information)"},
      {"http://u:secret@h:x/",
       R"(parse "http://u:***@h:x/": Port number was not a decimal number between 0 and 65535)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": Bad path)"},
  };
  for (const auto& c : cases) {
    Result<Url> url = Url::Parse(c.text);
    ASSERT_FALSE(url.ok()) << c.text;
    EXPECT_EQ(url.error().text(), c.error);
  }
}

// Valid syntax that no request can reach parses; sending it fails later.
TEST(UrlTest, UnreachableUrlsParse) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"http://", "no Host in request URL"},
      {"http://h:99999/", "dial tcp: address 99999: invalid port"},
      {"https://u:p@[::1]:70000/x", "dial tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    Result<Url> url = Url::Parse(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->unreachable(), c.reason) << c.text;
    EXPECT_FALSE(url->IsHttp()) << c.text;
  }
  Result<Url> fine = Url::Parse("http://h:8080/%41");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->unreachable(), "");
}

TEST(UrlTest, EscapesBlanksAndNonAscii) {
  Result<Url> url = Url::Parse("http://h/a b/\xc3\xa9?q=x y");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(url->WithoutUserinfo(), "http://h/a%20b/%C3%A9?q=x%20y");
}

TEST(UrlTest, ResolvesReferences) {
  Result<Url> base = Url::Parse("http://u:p@h:81/a/b?x=1");
  ASSERT_TRUE(base.ok());
  const struct {
    const char* reference;
    const char* want;
  } cases[] = {
      {"/c", "http://u:p@h:81/c"},
      {"c?y=2", "http://u:p@h:81/a/c?y=2"},
      {"../c", "http://u:p@h:81/c"},
      {"//other/x", "http://other/x"},
      {"https://v:w@other:9/y", "https://v:w@other:9/y"},
      {"/sp ace", "http://u:p@h:81/sp%20ace"},
  };
  for (const auto& c : cases) {
    Result<Url> url = base->Resolve(c.reference);
    ASSERT_TRUE(url.ok()) << c.reference << ": " << url.error().text();
    EXPECT_EQ(url->text(), c.want) << c.reference;
  }
  Result<Url> bad = base->Resolve("http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Bad IPv6 address");
  Result<Url> other = base->Resolve("ftp://files/x");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->IsHttp());
}

}  // namespace
}  // namespace whk

namespace whk {
namespace {

// Whatever the parser reads a URL with credentials as, its printable form has no password.
// A remembered parse is the same parse, the first time and every time after, and a copy that
// outlives nothing it shares.
TEST(UrlTest, RememberedParsesGiveWhatParseGives) {
  for (const char* text : {"https://u:p@Api.Example.com:8443/a?q=1#f", "http://127.0.0.1:1/hook",
                           "http://:80/no-host", "ftp://files.example.com/x", "http://[::1/bad"}) {
    const Result<Url> fresh = Url::Parse(text);
    for (int round = 0; round < 2; ++round) {
      const Result<Url> remembered = Url::ParseRemembered(text);
      ASSERT_EQ(remembered.ok(), fresh.ok()) << text;
      if (!fresh.ok()) {
        EXPECT_EQ(remembered.error().text(), fresh.error().text()) << text;
        continue;
      }
      EXPECT_EQ(remembered->text(), fresh->text());
      EXPECT_EQ(remembered->IsHttp(), fresh->IsHttp()) << text;
      EXPECT_EQ(remembered->unreachable(), fresh->unreachable()) << text;
      EXPECT_EQ(remembered->HostHeader(), fresh->HostHeader()) << text;
      EXPECT_EQ(remembered->password(), fresh->password()) << text;
      if (fresh->IsHttp()) {
        EXPECT_EQ(remembered->WithoutUserinfo(), fresh->WithoutUserinfo()) << text;
      }
    }
  }
}

// A job may name an endpoint of any length: a text up to the limit is remembered, a longer one
// is parsed the same way but never kept, however often it is sent to.
TEST(UrlTest, RemembersOnlyTextsUpToTheLimit) {
  const std::string head = "http://hooks.example/long?q=";
  const std::string at_limit = head + std::string(Url::kMaxRememberedTextBytes - head.size(), 'a');
  const struct {
    std::string text;
    bool remembered;
  } cases[] = {
      {at_limit, true},
      {at_limit + "b", false},
      {at_limit + std::string(100000, 'c'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    for (int round = 0; round < 2; ++round) {
      const Result<Url> url = Url::ParseRemembered(c.text);
      ASSERT_TRUE(url.ok()) << url.error().text();
      EXPECT_EQ(url->text(), c.text);
      EXPECT_EQ(url->hostname(), "hooks.example");
      EXPECT_EQ(Url::IsRemembered(c.text), c.remembered);
    }
  }
}

TEST(UrlTest, PrintableFormsNeverShowCredentials) {
  const struct {
    const char* endpoint;
    const char* password;                  // must not appear in the printable form
    std::optional<std::string> printable;  // none: the endpoint does not parse
  } cases[] = {
      {"http://user:secret@host/x", "secret", "http://host/x"},
      {"https://user:secret@host:8443/x?q=1#frag", "secret", "https://host:8443/x?q=1"},
      // Read as host "user" and port 4242 by a parser, with "@host" in the path.
      {"http://user:4242/p@host/", "4242", "http://host/"},
      {"http://host/no-credentials", "", "http://host/no-credentials"},
      // Texts that do not parse have no printable form, credentials or not: an unescaped "@"
      // in the password leaves "cret@host" as the host, a "?" ends the authority at a
      // non-numeric port "s".
      {"http://user:se@cret@host/", "se@cret", std::nullopt},
      {"http://user:s?ec#ret@host/", "s?ec#ret", std::nullopt},
      {"http://u:p@[bad", "p", std::nullopt},
      {"http://h/ok%zz", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::optional<std::string> printable = PrintableUrl(c.endpoint);
    EXPECT_EQ(printable, c.printable);
    if (printable && *c.password != '\0') {
      EXPECT_EQ(printable->find(c.password), std::string::npos) << *printable;
    }
  }
}

}  // namespace
}  // namespace whk
