/*
 * Checks the launch texts with tables of inputs and expected results, then the socket path helpers
 * on the real file system. The first half, covering cookie, version list and handshake line, needs
 * no set-up. The second half covers path cleaning, name reservation and the listener, using a
 * temporary directory where files are created.
 */
#include "eventplugin/launch_contract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "transport/unix_listener.h"

namespace whk {
namespace {

// Shorter, longer and differently cased values must all fail, and an unset variable must behave
// exactly like an empty one.
TEST(Cookie, MustMatchInEveryByteAndLength) {
  struct Case {
    const char* actual;
    const char* expected;
    bool ok;
  } cases[] = {
      {"WHK", "WHK", true},   {nullptr, "WHK", false}, {"", "WHK", false},  {"WH", "WHK", false},
      {"WHKK", "WHK", false}, {"whk", "WHK", false},   {nullptr, "", true}, {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookieMatches(c.actual, c.expected), c.ok)
        << (c.actual ? c.actual : "(unset)") << " vs " << c.expected;
  }
}

// With 2 as the only served version the choice cannot vary, so the table is really about the
// warnings. Signed numbers such as "+2" and "-1" are valid; blanks, an empty piece after a
// trailing comma and a number beyond 64 bits are not.
TEST(VersionNegotiation, AlwaysTwoForThisPluginWithWarningsForBadPieces) {
  struct Case {
    const char* host;
    // Expected in the order of the pieces in the list, with the piece quoted and its special
    // characters escaped.
    std::vector<std::string> warnings;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"2", {}},
      {"5", {}},
      {"1,x,3", {"server sent invalid plugin version \"x\""}},
      {"+2,-1", {}},
      {" 2,2 ,",
       {"server sent invalid plugin version \" 2\"", "server sent invalid plugin version \"2 \"",
        "server sent invalid plugin version \"\""}},
      {"99999999999999999999", {"server sent invalid plugin version \"99999999999999999999\""}},
      {"a\"b\n", {"server sent invalid plugin version \"a\\\"b\\n\""}},
  };
  for (const Case& c : cases) {
    const VersionChoice choice = NegotiateVersion(c.host, {2});
    EXPECT_EQ(choice.version, 2u) << (c.host ? c.host : "(unset)");
    EXPECT_EQ(choice.warnings, c.warnings) << (c.host ? c.host : "(unset)");
  }
}

// The order in which the host lists versions does not matter: "3,1" still gives 3.
TEST(VersionNegotiation, PrefersTheHighestServedVersionTheHostAccepts) {
  EXPECT_EQ(NegotiateVersion("1,2", {1, 2, 3}).version, 2u);
  EXPECT_EQ(NegotiateVersion("3,1", {1, 2, 3}).version, 3u);
  EXPECT_EQ(NegotiateVersion("7", {2, 3}).version, 2u);  // none accepted: the lowest
}

TEST(HandshakeLineText, FormatsAndParsesTheSixFields) {
  const HandshakeLine plain{1, 2, "unix", "/tmp/plugin1840675312", "netrpc", ""};
  EXPECT_EQ(FormatHandshakeLine(plain), "1|2|unix|/tmp/plugin1840675312|netrpc|\n");
  auto parsed = ParseHandshakeLine("1|2|unix|/tmp/plugin1840675312|netrpc|\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), plain);
  // Base64 may contain '+' and '/', which must survive the round trip because only '|' separates
  // fields.
  const HandshakeLine tls{1, 2, "unix", "/x/plugin7", "netrpc", "MIIB+/ab"};
  EXPECT_EQ(ParseHandshakeLine(FormatHandshakeLine(tls)).value(), tls);
  // The first three have too few fields, the third merely because its last separator is absent.
  // The fourth has six, but its core version is not a number.
  for (const char* bad : {"", "No se pudo abrir", "1|2|unix|/tmp/p|netrpc", "a|2|unix|p|netrpc|"}) {
    EXPECT_FALSE(ParseHandshakeLine(bad).ok()) << bad;
  }
}

// Works on the text alone, so none of these paths need exist. A ".." cannot climb above the root,
// but is kept at the start of a relative path, and an empty path becomes ".".
TEST(SocketPath, CleansPathsLexically) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/tmp/", "/tmp"},
      {"/tmp//x", "/tmp/x"},
      {"/tmp/./a/../b", "/tmp/b"},
      {"/..", "/"},
      {"rel/dir/", "rel/dir"},
      {"../a", "../a"},
      {"", "."},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.input), c.expected) << c.input;
}

TEST(SocketPath, ReservesAFreshNameWithoutDoubledSlashes) {
  testing::TempDir dir;
  // The trailing slash is added on purpose: the result must still have a single one before
  // "plugin".
  auto path = ReserveSocketPath(dir.path() + "/");
  ASSERT_TRUE(path.ok()) << path.error().text();
  const std::string prefix = dir.path() + "/plugin";
  ASSERT_EQ(path->rfind(prefix, 0), 0u) << *path;
  const std::string digits = path->substr(prefix.size());
  // Checked first because an empty string would pass the digit search below and make stoull throw.
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *path;
  // The number after the prefix has to fit in 32 unsigned bits.
  EXPECT_LE(std::stoull(digits), 4294967295ull);
  // The reserved file itself is gone again: the socket takes its place.
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(SocketPath, MissingDirectoryFailsWithTheOpenError) {
  auto path = ReserveSocketPath("/nonexistent-dir-for-plugin-tests");
  ASSERT_FALSE(path.ok());
  const std::string& text = path.error().text();
  // The name ends in a number that differs between runs, so only the start of the message and the
  // reason in it are compared.
  EXPECT_EQ(text.rfind("open /nonexistent-dir-for-plugin-tests/plugin", 0), 0u) << text;
  EXPECT_NE(text.find(": no such file or directory"), std::string::npos) << text;
}

// Follows one listener from reservation to close, including what Accept answers afterwards.
TEST(SocketPath, ListenerSocketIsOwnerOnlyAndRemovedOnClose) {
  testing::TempDir dir;
  auto path = ReserveSocketPath(dir.path());
  ASSERT_TRUE(path.ok());
  auto listener = UnixListener::Listen(*path, nullptr);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  listener.value()->Close();
  EXPECT_FALSE(std::filesystem::exists(*path));
  // Accept on a closed listener must return an error at once instead of waiting for a connection.
  auto accepted = listener.value()->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().text(), "accept unix " + *path + ": listener closed");
}

}  // namespace
}  // namespace whk
