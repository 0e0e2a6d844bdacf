/*
 * Runs YAML texts through DecodeConfig and compares the outcome with an expected Config or an
 * exact error text, and checks which kind ResolvePlainScalar gives to unquoted scalars. Accepted
 * inputs sit in a table beside Configs built by the small helpers, and Describe turns both sides
 * into text for comparison. Rejected inputs sit beside their complete messages, so wording, line
 * numbers and order are all part of what is tested. The remaining tests cover deep nesting, growth
 * through aliases, the size limit and seeded random damage to a valid text.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/yaml_document.h"
#include "support/concat.h"
#include "support/config_problems.h"

namespace whk {
namespace {

using namespace std::string_literals;
using testing::BadCase;
using testing::Problems;

// Leaving out headers gives nullopt, which is not equal to an empty HeaderMap: `headers: {}` must
// decode to the empty map, while a missing or null headers must stay absent. Arguments are taken
// by value and moved, so the temporaries written in the tables are not copied again.
Target MakeTarget(std::string endpoint, int64_t expect_code, std::vector<std::string> events,
                  std::optional<HeaderMap> headers = std::nullopt) {
  Target target;
  target.Endpoint = std::move(endpoint);
  target.ExpectCode = expect_code;
  target.Events = std::move(events);
  target.Headers = std::move(headers);
  return target;
}

// For inputs that set only expectCode. Endpoint and events are empty and headers absent, so the
// comparison also shows that decoding one key left the others alone.
Target WithCode(int64_t expect_code) { return MakeTarget("", expect_code, {}); }
// The expected code is 0 because these inputs give no usable expectCode. With the misspelt
// `expectcode: 200`, for example, the decoded code has to be 0 and not 200.
Target WithEndpoint(std::string endpoint) { return MakeTarget(std::move(endpoint), 0, {}); }

// The default rabbitmq argument serves inputs with no rabbitmq section or a null one. A braced
// argument fills User, Pass and URL in that order, so {"u", "", ""} is a section that sets only
// the user.
Config MakeConfig(std::vector<Target> targets, RabbitMQSettings rabbitmq = {}) {
  Config config;
  config.Targets = std::move(targets);
  config.RabbitMQ = std::move(rabbitmq);
  return config;
}

// Renders a Config as text so that a failed comparison shows a readable difference. Values stand
// in brackets to make empty strings, outer spaces and line breaks visible: the block scalar
// endpoint prints with its last newline before the closing bracket.
std::string Describe(const Config& config) {
  std::string out;
  for (const Target& t : config.Targets) {
    out +=
        "target{endpoint=[" + t.Endpoint + "] code=" + std::to_string(t.ExpectCode) + " headers=";
    // Absent and empty headers must print differently, as none and {}, or a mix-up between the two
    // would not show in the text.
    if (!t.Headers) {
      out += "none";
    } else {
      out += "{";
      // HeaderMap is a std::map, so names come out sorted and the text does not depend on the
      // order in which the headers were written.
      for (const auto& [name, value] : *t.Headers) out += "[" + name + "]=[" + value + "] ";
      out += "}";
    }
    out += " events=";
    for (const std::string& event : t.Events) out += "[" + event + "]";
    out += "}\n";
  }
  out += "rabbitmq{[" + config.RabbitMQ.User + "][" + config.RabbitMQ.Pass + "][" +
         config.RabbitMQ.URL + "]}";
  return out;
}

// One accepted input. The expected value is a whole Config, so keys that the input leaves out are
// checked as well as those it sets.
struct GoodCase {
  const char* name;
  std::string yaml;
  Config expected;
};

// The expectCode forms show the number rules: 0x1F4 is 500, 0o777 is 511, and 010 is decimal 10,
// not octal 8. Fractions are cut towards zero, so 200.9 gives 200, -2.7 gives -2 and .5 gives 0.
// Text fields do no such conversion: an endpoint of 0x10 stays "0x10", yes stays "yes", and a
// !!binary value is not decoded from base64.
TEST(DecodeConfigTest, AcceptsGoodFiles) {
  // Key names are case-sensitive and unknown keys are ignored, so `Endpoint: B` does not replace
  // `endpoint: a`. Values of unknown keys are parsed but not decoded, which is why a repeated key
  // inside extra passes here. Null leaves a field at its zero value, yet a null list entry still
  // counts: [a, ~, b] gives three events with an empty one in the middle, and `- ~` gives an empty
  // target. Text after the first document is not parsed, even if it is broken.
  const std::vector<GoodCase> cases = {
      {"full file",
       "targets:\n"
       "  - endpoint: https://example.com/hook\n"
       "    headers:\n"
       "      Authorization: Bearer abc\n"
       "      X-Retry: 5\n"
       "    expectCode: 200\n"
       "    events:\n"
       "      - alta\n"
       "      - baja\n"
       "  - endpoint: http://127.0.0.1:8080/x\n"
       "    expectCode: 201\n"
       "    events: [baja]\n"
       "rabbitmq:\n"
       "  user: guest\n"
       "  pass: secret\n"
       "  url: amqp://localhost:5672/\n",
       MakeConfig({MakeTarget("https://example.com/hook", 200, {"alta", "baja"},
                              HeaderMap{{"Authorization", "Bearer abc"}, {"X-Retry", "5"}}),
                   MakeTarget("http://127.0.0.1:8080/x", 201, {"baja"})},
                  {"guest", "secret", "amqp://localhost:5672/"})},
      {"lower-case expectcode is an unknown key",
       "targets:\n  - endpoint: a\n    expectcode: 200\n", MakeConfig({WithEndpoint("a")})},
      {"unknown keys at every level",
       "version: 3\nextra: {a: [1, 2]}\ntargets:\n  - endpoint: a\n    retries: 5\n"
       "    Endpoint: B\nrabbitmq:\n  user: u\n  vhost: /\n  URL: x\n",
       MakeConfig({WithEndpoint("a")}, {"u", "", ""})},
      {"numbers and words in events stay text", "targets:\n  - events: [1001, alta, yes, 1.50]\n",
       MakeConfig({MakeTarget("", 0, {"1001", "alta", "yes", "1.50"})})},
      {"no targets", "rabbitmq:\n  url: amqp://h/\n", MakeConfig({}, {"", "", "amqp://h/"})},
      {"text fields keep scalars as written",
       "targets:\n"
       "  - endpoint: 200\n"
       "  - endpoint: yes\n"
       "  - endpoint: 0x10\n"
       "  - endpoint: \"null\"\n"
       "  - endpoint: 'it''s'\n"
       "  - endpoint: \"tab\\there\"\n"
       "  - endpoint: .inf\n"
       "  - endpoint: |\n      two\n      lines\n"
       "  - endpoint: !!binary aGk=\n",
       MakeConfig({WithEndpoint("200"), WithEndpoint("yes"), WithEndpoint("0x10"),
                   WithEndpoint("null"), WithEndpoint("it's"), WithEndpoint("tab\there"),
                   WithEndpoint(".inf"), WithEndpoint("two\nlines\n"), WithEndpoint("aGk=")})},
      {"expectCode forms",
       "targets:\n"
       "  - expectCode: 0x1F4\n"
       "  - expectCode: 0o777\n"
       "  - expectCode: +200\n"
       "  - expectCode: -1\n"
       "  - expectCode: 010\n"
       "  - expectCode: 200.9\n"
       "  - expectCode: 2e2\n"
       "  - expectCode: -2.7\n"
       "  - expectCode: .5\n"
       "  - expectCode: 1.\n"
       "  - expectCode: !!int \"201\"\n"
       "  - expectCode: !!float \"2.5e2\"\n"
       "  - expectCode: 9223372036854775807\n"
       "  - expectCode: -9223372036854775808\n",
       MakeConfig({WithCode(500), WithCode(511), WithCode(200), WithCode(-1), WithCode(10),
                   WithCode(200), WithCode(200), WithCode(-2), WithCode(0), WithCode(1),
                   WithCode(201), WithCode(250), WithCode(INT64_MAX), WithCode(INT64_MIN)})},
      {"null and empty values leave zero values",
       "targets:\n"
       "  - endpoint:\n    expectCode: ~\n    headers: null\n    events: NULL\n"
       "  - endpoint: ~\n    expectCode:\n    headers: ~\n    events: []\n"
       "  - ~\n"
       "rabbitmq: ~\n",
       MakeConfig({Target{}, Target{}, Target{}})},
      {"null entries of sequences and maps",
       "targets:\n  - events: [a, ~, b]\n    headers: {A: ~}\n",
       MakeConfig({MakeTarget("", 0, {"a", "", "b"}, HeaderMap{{"A", ""}})})},
      {"empty headers mapping is present", "targets:\n  - headers: {}\n",
       MakeConfig({MakeTarget("", 0, {}, HeaderMap{})})},
      {"a lone document marker", "---\n", Config{}},
      {"a null document", "~\n", Config{}},
      {"only the first document is read", "targets:\n  - endpoint: a\n---\ntargets: [[[\n: : :\n",
       MakeConfig({WithEndpoint("a")})},
      {"a document closed by an end marker", "targets: []\n...\nanything: [\n", MakeConfig({})},
      {"anchors and aliases",
       "common: &h {A: b}\n"
       "events: &e [alta]\n"
       "targets:\n"
       "  - endpoint: &ep x\n    headers: *h\n    events: *e\n"
       "  - endpoint: *ep\n    headers: *h\n",
       MakeConfig({MakeTarget("x", 0, {"alta"}, HeaderMap{{"A", "b"}}),
                   MakeTarget("x", 0, {}, HeaderMap{{"A", "b"}})})},
      {"quoted keys match", "\"targets\":\n  - 'endpoint': a\n", MakeConfig({WithEndpoint("a")})},
      {"complex keys are ignored", "? [a]\n: b\n? [a]\n: c\ntargets: []\n", MakeConfig({})},
      {"duplicates inside an ignored value are not decoded",
       "extra:\n  a: 1\n  a: 2\ntargets: []\n", MakeConfig({})},
      {"flow style", "{targets: [{endpoint: a, expectCode: 204, events: [x]}]}",
       MakeConfig({MakeTarget("a", 204, {"x"})})},
      {"CR LF line ends and a byte order mark",
       "\xef\xbb\xbftargets:\r\n  - endpoint: a\r\n    expectCode: 200\r\n",
       MakeConfig({MakeTarget("a", 200, {})})},
      {"comments", "# webhooks\ntargets: # list\n  - endpoint: a # the url\n",
       MakeConfig({WithEndpoint("a")})},
      {"non-ASCII text", "targets:\n  - endpoint: \"https://ejemplo.es/café\"\n",
       MakeConfig({WithEndpoint("https://ejemplo.es/café")})},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    // An ASSERT leaves the whole test at the first failure, so later cases do not run. It has to
    // come before the next lines, which read the value that a failed result does not hold.
    ASSERT_TRUE(result.ok()) << result.error().text();
    // The text comparison gives the readable message; the operator== check after it also covers
    // whatever Describe does not print.
    EXPECT_EQ(Describe(*result), Describe(c.expected));
    EXPECT_TRUE(*result == c.expected);
  }
}

// Failures come in three forms. A text without any document gives EOF. A syntax error stops the
// reading and gives one "yaml: line N:" message. Values of the wrong kind and repeated keys do not
// stop the decoding: they are collected in document order and reported together through Problems,
// as in the case with five of them. Texts are compared in full, so a change of wording in the
// decoder must be made here too.
TEST(DecodeConfigTest, RejectsBadFilesWithExactText) {
  const std::vector<BadCase> cases = {
      {"empty file", "", "EOF"},
      {"blank lines only", "\n\n   \n", "EOF"},
      {"comments only", "# nothing here\n\n", "EOF"},
      {"directive without a document", "%YAML 1.2\n", "EOF"},
      {"quoted expectCode", "targets:\n  - endpoint: a\n    expectCode: \"200\"\n",
       Problems({"line 3: cannot unmarshal !!str `200` into int64"})},
      {"duplicate endpoint", "targets:\n  - endpoint: a\n    endpoint: b\n",
       Problems({"line 3: mapping key \"endpoint\" already defined at line 2"})},
      {"duplicate top-level key", "targets: []\nrabbitmq: {}\ntargets: []\n",
       Problems({"line 3: mapping key \"targets\" already defined at line 1"})},
      {"duplicate unknown key in a target", "targets:\n  - x: 1\n    x: 2\n",
       Problems({"line 3: mapping key \"x\" already defined at line 2"})},
      {"duplicate header name written differently",
       "targets:\n  - headers:\n      A: 1\n      'A': 2\n",
       Problems({"line 4: mapping key \"A\" already defined at line 3"})},
      {"duplicate key with escapes",
       "rabbitmq: {\"a\\\"b\\\\\\t\\x01\": 1, \"a\\\"b\\\\\\t\\x01\": 2}\n",
       Problems({"line 1: mapping key \"a\\\"b\\\\\\t\\x01\" already defined at line 1"})},
      {"targets is a scalar", "targets: 5\n",
       Problems({"line 1: cannot unmarshal !!int `5` into sequence of Target"})},
      {"targets is a mapping", "targets:\n  endpoint: a\n",
       Problems({"line 2: cannot unmarshal !!map into sequence of Target"})},
      {"a target is a scalar", "targets:\n  - http://a\n",
       Problems({"line 2: cannot unmarshal !!str `http://a` into Target"})},
      {"a target is a sequence", "targets:\n  - [a]\n",
       Problems({"line 2: cannot unmarshal !!seq into Target"})},
      {"endpoint is a sequence", "targets:\n  - endpoint: [a]\n",
       Problems({"line 2: cannot unmarshal !!seq into string"})},
      {"endpoint is a mapping", "targets:\n  - endpoint:\n      url: a\n",
       Problems({"line 3: cannot unmarshal !!map into string"})},
      {"headers is a sequence", "targets:\n  - headers: [a]\n",
       Problems({"line 2: cannot unmarshal !!seq into map of string to string"})},
      {"header value is a mapping", "targets:\n  - headers: {A: {b: c}}\n",
       Problems({"line 2: cannot unmarshal !!map into string"})},
      {"header name is a sequence", "targets:\n  - headers:\n      ? [a]\n      : b\n",
       Problems({"line 3: cannot unmarshal !!seq into string"})},
      {"events is a scalar", "targets:\n  - events: alta\n",
       Problems({"line 2: cannot unmarshal !!str `alta` into sequence of string"})},
      {"an event is a sequence", "targets:\n  - events: [[alta]]\n",
       Problems({"line 2: cannot unmarshal !!seq into string"})},
      {"rabbitmq is a scalar", "rabbitmq: amqp://x\n",
       Problems({"line 1: cannot unmarshal !!str `amqp://x` into RabbitMQ"})},
      {"rabbitmq url is a sequence", "rabbitmq:\n  url: [a]\n",
       Problems({"line 2: cannot unmarshal !!seq into string"})},
      {"document is a scalar", "hello\n",
       Problems({"line 1: cannot unmarshal !!str `hello` into Config"})},
      {"document is a sequence", "- a\n- b\n",
       Problems({"line 1: cannot unmarshal !!seq into Config"})},
      {"expectCode kinds that are not numbers",
       "targets:\n"
       "  - expectCode: true\n"
       "  - expectCode: yes\n"
       "  - expectCode: '200'\n"
       "  - expectCode: !!str 200\n"
       "  - expectCode: 200 OK\n"
       "  - expectCode: [200]\n"
       "  - expectCode: {a: 1}\n"
       "  - expectCode: !custom 5\n"
       "  - expectCode: !!int abc\n"
       "  - expectCode: -0x10\n"
       "  - expectCode: 1_000\n",
       Problems({"line 2: cannot unmarshal !!bool `true` into int64",
                 "line 3: cannot unmarshal !!str `yes` into int64",
                 "line 4: cannot unmarshal !!str `200` into int64",
                 "line 5: cannot unmarshal !!str `200` into int64",
                 "line 6: cannot unmarshal !!str `200 OK` into int64",
                 "line 7: cannot unmarshal !!seq into int64",
                 "line 8: cannot unmarshal !!map into int64",
                 "line 9: cannot unmarshal !custom `5` into int64",
                 "line 10: cannot unmarshal !!int `abc` into int64",
                 "line 11: cannot unmarshal !!str `-0x10` into int64",
                 "line 12: cannot unmarshal !!str `1_000` into int64"})},
      {"expectCode numbers outside int64",
       "targets:\n"
       "  - expectCode: .inf\n"
       "  - expectCode: -.Inf\n"
       "  - expectCode: .nan\n"
       "  - expectCode: 1e100\n"
       "  - expectCode: 9223372036854775808\n"
       "  - expectCode: -9223372036854775809\n"
       "  - expectCode: 0x8000000000000000\n"
       "  - expectCode: 9.3e18\n",
       Problems({"line 2: cannot unmarshal !!float `.inf` into int64",
                 "line 3: cannot unmarshal !!float `-.Inf` into int64",
                 "line 4: cannot unmarshal !!float `.nan` into int64",
                 "line 5: cannot unmarshal !!float `1e100` into int64",
                 "line 6: cannot unmarshal !!int `9223372...` into int64",
                 "line 7: cannot unmarshal !!int `-922337...` into int64",
                 "line 8: cannot unmarshal !!int `0x80000...` into int64",
                 "line 9: cannot unmarshal !!float `9.3e18` into int64"})},
      {"values of 11 bytes or more are cut",
       "targets:\n"
       "  - expectCode: abcdefghij\n"
       "  - expectCode: abcdefghijk\n"
       "  - expectCode: \"a very long text value\"\n",
       Problems({"line 2: cannot unmarshal !!str `abcdefghij` into int64",
                 "line 3: cannot unmarshal !!str `abcdefg...` into int64",
                 "line 4: cannot unmarshal !!str `a very ...` into int64"})},
      {"several problems are collected in document order",
       "targets:\n"
       "  - endpoint: a\n"
       "    expectCode: \"200\"\n"
       "    events: alta\n"
       "  - endpoint: b\n"
       "    endpoint: c\n"
       "    headers: [x]\n"
       "rabbitmq:\n"
       "  user: [u]\n",
       Problems({"line 3: cannot unmarshal !!str `200` into int64",
                 "line 4: cannot unmarshal !!str `alta` into sequence of string",
                 "line 6: mapping key \"endpoint\" already defined at line 5",
                 "line 7: cannot unmarshal !!seq into map of string to string",
                 "line 9: cannot unmarshal !!seq into string"})},
      {"alias to a value of the wrong kind", "x: &x {a: b}\ntargets:\n  - endpoint: *x\n",
       Problems({"line 1: cannot unmarshal !!map into string"})},
      {"mapping values in a plain scalar", "targets: a: b\n", "yaml: line 1: illegal map value"},
      {"unclosed flow sequence", "targets: [a, b\n",
       "yaml: line 2: end of sequence flow not found"},
      {"unclosed flow mapping", "rabbitmq: {url: a\n", "yaml: line 2: end of map flow not found"},
      {"tab indentation", "targets:\n\t- endpoint: a\n", "yaml: line 2: illegal block entry"},
      {"bad indentation", "targets:\n  - endpoint: a\n - endpoint: b\n",
       "yaml: line 3: end of map not found"},
      {"unclosed double quote at the end", "rabbitmq:\n  url: \"amqp://x",
       "yaml: line 2: illegal EOF in scalar"},
      {"unclosed double quote swallowing lines",
       "targets:\n  - endpoint: \"http://a\n    expectCode: 200\n",
       "yaml: line 2: quoted scalar is not closed"},
      {"unclosed single quote swallowing lines", "rabbitmq:\n  url: !!str 'amqp://x''\n  user: u\n",
       "yaml: line 2: quoted scalar is not closed"},
      {"content after the top-level node", "- a\nb: 1\n",
       "yaml: line 2: unexpected content after the document's top-level node"},
      {"content after a top-level scalar", "'a' b\n",
       "yaml: line 1: unexpected content after the document's top-level node"},
      {"undefined alias", "targets: *nothing\n",
       "yaml: line 1: the referenced anchor is not defined"},
      {"alias inside its own anchor", "targets: &t [*t]\n",
       "yaml: line 1: alias *t refers to a node that contains it"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    // The streamed part is evaluated only when the assertion fails, that is, when a value exists,
    // and it then shows what was wrongly accepted.
    ASSERT_FALSE(result.ok()) << Describe(*result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// Any text that fits no null, bool, int or float form is a string. Words count in lower,
// capitalised or upper case only, so NULL is null but nULL is a string. A sign is allowed on
// decimal numbers and on .inf, but not before 0x or .nan. Forms known from YAML 1.1, such as yes,
// on, 0b101 and 1_000, are strings here, and 007 is a plain int.
TEST(ResolvePlainScalarTest, FollowsTheCoreSchema) {
  const struct {
    const char* text;
    ScalarKind kind;
  } cases[] = {
      {"", ScalarKind::kNull},         {"~", ScalarKind::kNull},
      {"null", ScalarKind::kNull},     {"Null", ScalarKind::kNull},
      {"NULL", ScalarKind::kNull},     {"nULL", ScalarKind::kString},
      {"true", ScalarKind::kBool},     {"True", ScalarKind::kBool},
      {"TRUE", ScalarKind::kBool},     {"false", ScalarKind::kBool},
      {"False", ScalarKind::kBool},    {"FALSE", ScalarKind::kBool},
      {"yes", ScalarKind::kString},    {"on", ScalarKind::kString},
      {"tRue", ScalarKind::kString},   {"0", ScalarKind::kInt},
      {"-12", ScalarKind::kInt},       {"+12", ScalarKind::kInt},
      {"007", ScalarKind::kInt},       {"0o17", ScalarKind::kInt},
      {"0o8", ScalarKind::kString},    {"0x1aF", ScalarKind::kInt},
      {"0x", ScalarKind::kString},     {"0xg", ScalarKind::kString},
      {"+0x1", ScalarKind::kString},   {"0b101", ScalarKind::kString},
      {"1_000", ScalarKind::kString},  {"1.5", ScalarKind::kFloat},
      {"-1.", ScalarKind::kFloat},     {".5", ScalarKind::kFloat},
      {"1e3", ScalarKind::kFloat},     {"1E-3", ScalarKind::kFloat},
      {"2.5e+2", ScalarKind::kFloat},  {"1e", ScalarKind::kString},
      {".", ScalarKind::kString},      {"-", ScalarKind::kString},
      {"e3", ScalarKind::kString},     {".inf", ScalarKind::kFloat},
      {"-.Inf", ScalarKind::kFloat},   {"+.INF", ScalarKind::kFloat},
      {".nan", ScalarKind::kFloat},    {"-.nan", ScalarKind::kString},
      {"inf", ScalarKind::kString},    {"1.2.3", ScalarKind::kString},
      {"200 OK", ScalarKind::kString},
  };
  for (const auto& c : cases) {
    // The brackets keep the empty text visible in a failure message, where it would otherwise
    // print as nothing.
    EXPECT_EQ(ResolvePlainScalar(c.text), c.kind) << "[" << c.text << "]";
  }
}

// Inputs built to exhaust the stack, memory or time must come back as errors.
TEST(DecodeConfigTest, RejectsHostileInputs) {
  // compare looks at no more characters than the text has, so a text shorter than the prefix is
  // simply unequal.
  const auto starts_with = [](const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
  };
  std::string nested_block = "targets:\n";
  // Line i holds a dash after 2 * i spaces, so each sequence is the only entry of the one before
  // it: 999 levels in about a million bytes. That is below the size limit tested further down, so
  // the depth is what must be refused.
  for (int i = 1; i < 1000; ++i) nested_block += std::string(2 * i, ' ') + "-\n";
  // Flow sequences, flow mappings, flow nesting under a key and block nesting each have to meet
  // the depth limit. The brackets are not closed, so the reader must give up on depth before it
  // reaches the end of the input, where it would report a missing end instead.
  const std::vector<std::string> inputs = {
      std::string(100000, '['),
      std::string(100000, '{'),
      "targets: " + std::string(100000, '['),
      nested_block,
  };
  for (const std::string& input : inputs) {
    const Result<Config> result = DecodeConfig(input);
    ASSERT_FALSE(result.ok());
    // The number after "line " is left unchecked because it depends on the input: the bracket
    // inputs are a single line, while nested_block spreads its levels over many.
    EXPECT_TRUE(starts_with(result.error().text(), "yaml: line ")) << result.error().text();
    EXPECT_NE(result.error().text().find("collections nested too deeply"), std::string::npos)
        << result.error().text();
  }

  // One large mapping referenced from many targets: quadratic growth through aliases.
  std::string aliased = "h: &h {";
  // 4000 header entries used by 4000 targets would expand to 16 million entries from roughly 100
  // kB of text, so the limit on input size alone would not stop it.
  for (int i = 0; i < 4000; ++i)
    aliased += ::whk::testing::Concat({"k", std::to_string(i), ": v, "});
  aliased += "}\ntargets:\n";
  for (int i = 0; i < 4000; ++i) aliased += "  - headers: *h\n";
  const Result<Config> expanded = DecodeConfig(aliased);
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().text(),
            "yaml: document expands too far through aliases (over 1048576 nodes and bytes)");

  // The first 12 bytes are a complete valid configuration and the rest is one long comment, so the
  // length, 12 bytes over kMaxConfigBytes, is the only reason to refuse it.
  const std::string oversized = "targets: []\n" + std::string(kMaxConfigBytes, '#');
  const Result<Config> too_big = DecodeConfig(oversized);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "yaml: input larger than 4194304 bytes");
}

// The other side of the alias limit: ordinary sharing must still work. Here 200 uses of two
// headers, 37 bytes of names and values each time, expand to about 7400 bytes, far below 1048576.
TEST(DecodeConfigTest, ModestAliasUseIsAccepted) {
  std::string yaml = "h: &h {Authorization: Bearer abc, X-Source: plugin}\ntargets:\n";
  for (int i = 0; i < 200; ++i) yaml += "  - endpoint: e\n    headers: *h\n";
  const Result<Config> result = DecodeConfig(yaml);
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(result->Targets.size(), 200u);
  // Checks the last target, because headers moved out of the shared mapping by an earlier use
  // would be missing here. The size assertion before it keeps the index in range.
  EXPECT_EQ(result->Targets[199].Headers->at("X-Source"), "plugin");
}

// Odd bytes and random damage to a valid file never crash the decoder; every failure is a
// reader, decoding or EOF text.
TEST(DecodeConfigTest, SurvivesDamagedInput) {
  // Combines both quote styles, flow and block collections, an anchor with its alias and a literal
  // block, so that a small edit can upset many different parts of the reader.
  const std::string valid =
      "targets:\n  - endpoint: \"https://a/b\"\n    headers: {A: 'b', C: d}\n"
      "    expectCode: 200\n    events: [1001, alta]\n  - &t {endpoint: x}\n  - *t\n"
      "rabbitmq:\n  user: guest\n  pass: |\n    secret\n  url: amqp://h/\n";
  // Mostly characters with a meaning in YAML, plus two bytes that do not occur in UTF-8. The s
  // suffix matters: it makes `+ '\0'` append a zero byte, where on a plain literal it would add 0
  // to a pointer and change nothing.
  const std::string alphabet = "-:?[]{},&*!|>'\"%@`#\n\t \\~.0aZ\xff\xfe"s + '\0';
  // The fixed seed repeats the same damage in every run, so a failure can be reproduced. Taking
  // remainders instead of using a standard distribution keeps the values the same across standard
  // libraries.
  std::mt19937 random(12345);
  // An input that still decodes passes, since an edit may leave the text valid; what counts then
  // is that the call returned.
  const auto check = [](const std::string& input) {
    const Result<Config> result = DecodeConfig(input);
    if (result.ok()) return;
    const std::string& text = result.error().text();
    EXPECT_TRUE(text == "EOF" || text.compare(0, 6, "yaml: ") == 0) << text;
  };
  // Without the s suffix the literal would be read as a C string and end at its first zero byte,
  // leaving an empty input.
  check("\0\0\0\0"s);
  // The text `a: b` in little-endian UTF-16 with its byte order mark. The literal is split because
  // a is a hex digit and would otherwise become part of the \xfe escape.
  check(
      "\xff\xfe"
      "a\0:\0 \0b\0"s);
  // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, and the two bytes after that
  // are continuation bytes with no lead byte.
  check("targets:\n  - endpoint: \xc3\x28\xa0\xa1\n");
  check("\xef\xbb\xbf");
  for (int round = 0; round < 5000; ++round) {
    // Each round starts again from the valid text, so damage does not pile up beyond the 1 to 6
    // edits of that round.
    std::string input = valid;
    const int edits = 1 + static_cast<int>(random() % 6);
    // The empty check is needed before every edit: erasing or cutting can leave nothing, and the
    // next line would then take a remainder by zero.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      const char c = alphabet[random() % alphabet.size()];
      // The edits overwrite a byte, insert one, delete a run of 1 to 8, or cut off everything from
      // the chosen position on.
      switch (random() % 4) {
        case 0:
          input[at] = c;
          break;
        case 1:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          // erase stops at the end of the string, so a run may reach past it: at the last
          // position, a length of 8 removes one byte.
          input.erase(at, 1 + random() % 8);
          break;
        default:
          input.resize(at);
      }
    }
    check(input);
  }
}

}  // namespace
}  // namespace whk
