// What check-config shows of a decoded configuration: the opt-in keys in force, the summary
// for people and for scripts, and never a secret.
#include "jobstool/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_string.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

using KeyList = std::vector<std::pair<std::string, std::string>>;

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

Config Decode(const std::string& yaml) {
  Result<Config> config = DecodeConfig(yaml);
  EXPECT_TRUE(config.ok()) << config.error().text();
  return config.ok() ? *config : Config();
}

// Only values other than the default count as in force: a key written with its default value
// changes nothing.
TEST(ConfigCheckTest, OptInKeysInForce) {
  struct Case {
    const char* name;
    std::string yaml;
    KeyList keys;
  };
  const std::vector<Case> cases = {
      {"none", "rabbitmq: {url: a}\n", {}},
      {"defaults written out",
       "rabbitmq: {deadLetters: false, queueType: classic, publisher: per-job}\n"
       "delivery: {retries: inline, workers: 1}\n",
       {}},
      {"every key",
       "targets:\n- {endpoint: 'http://a/', signing: {secret: "
       "'whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw'}}\n- {endpoint: 'http://b/'}\n"
       "metrics: {listen: ':9464'}\n"
       "rabbitmq: {nodes: ['10.0.0.1:5672', '10.0.0.2:5672'], deadLetters: true,\n"
       "  queueType: quorum, publisher: shared, holdLimit: 90s}\n"
       "delivery: {retries: queue, workers: 8}\n",
       {{"targets[].signing", "1 of 2 targets"},
        {"metrics.listen", "127.0.0.1:9464"},
        {"rabbitmq.nodes", "10.0.0.1:5672 10.0.0.2:5672"},
        {"rabbitmq.deadLetters", "true"},
        {"rabbitmq.queueType", "quorum"},
        {"rabbitmq.publisher", "shared"},
        {"rabbitmq.holdLimit", "90s"},
        {"delivery.retries", "queue"},
        {"delivery.workers", "8"}}},
      {"endpoint protections",
       "targets:\n- {endpoint: 'http://a/', circuitBreaker: {failures: 2}, maxInFlight: 3}\n"
       "- {endpoint: 'http://b/', rateLimit: {perSecond: 5}, honorRetryAfter: true,\n"
       "   retryWaits: [1m]}\n- {endpoint: 'http://c/', honorRetryAfter: false}\n"
       "delivery: {blockPrivateNetworks: true, allowNetworks: [10.0.0.0/8, 127.0.0.2]}\n",
       {{"delivery.blockPrivateNetworks", "true, 2 allowed networks"},
        {"targets[].circuitBreaker", "1 of 3 targets"},
        {"targets[].rateLimit", "1 of 3 targets"},
        {"targets[].maxInFlight", "1 of 3 targets"},
        {"targets[].honorRetryAfter", "1 of 3 targets"},
        {"targets[].retryWaits", "1 of 3 targets"}}},
      {"ordered targets",
       "targets:\n- {endpoint: 'http://a/', ordered: true}\n- {endpoint: 'http://b/'}\n"
       "- {endpoint: 'http://c/', ordered: false}\n",
       {{"targets[].ordered", "1 of 3 targets"}}},
      {"held deliveries",
       "delivery: {workers: 4, heldDeliveries: 32}\n",
       {{"delivery.workers", "4"}, {"delivery.heldDeliveries", "32"}}},
      {"held deliveries alone",
       "delivery: {heldDeliveries: 1}\n",
       {{"delivery.heldDeliveries", "1"}}},
      {"hold limit in minutes", "rabbitmq: {holdLimit: 10m}\n", {{"rabbitmq.holdLimit", "10m"}}},
      {"hold limit in milliseconds",
       "rabbitmq: {holdLimit: 1500ms}\n",
       {{"rabbitmq.holdLimit", "1500ms"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OptInKeysInForce(Decode(c.yaml)), c.keys) << c.name;
  }
}

constexpr char kSecret[] = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr char kEndpointPassword[] = "endpoint-pass-9";
constexpr char kBrokerPassword[] = "broker-pass-5";
constexpr char kHeaderValue[] = "Bearer header-token-3";

std::string SecretFile() {
  return std::string("targets:\n") + "- endpoint: http://user:" + kEndpointPassword +
         "@hooks.example.com/orders\n" + "  expectCode: 200\n  headers: {Authorization: '" +
         kHeaderValue + "'}\n  events: [alta, baja]\n  signing: {secret: '" + kSecret + "'}\n" +
         "- endpoint: http://127.0.0.1:8080/hook\n  expectCode: 204\n" +
         "rabbitmq:\n  user: guest\n  pass: " + kBrokerPassword +
         "\n  url: 127.0.0.1:5672\n  deadLetters: true\n";
}

TEST(ConfigCheckTest, SummaryForPeople) {
  EXPECT_EQ(
      ConfigSummaryText(Decode(SecretFile())),
      "configuration is valid\n"
      "target 1: http://hooks.example.com/orders  expect 200  events: alta, baja  signed\n"
      "target 2: http://127.0.0.1:8080/hook  expect 204  events: none\n"
      "broker: amqp://guest:***@127.0.0.1:5672/\n"
      "opt-in keys in force: targets[].signing: 1 of 2 targets, rabbitmq.deadLetters: true\n");
  EXPECT_EQ(ConfigSummaryText(Decode("rabbitmq:\n  user: u\n  pass: p\n  url: h:1/v\n"
                                     "  nodes: [a:1, b:2]\n")),
            "configuration is valid\n"
            "targets: none (post events produce no jobs)\n"
            "broker: amqp://u:***@a:1/v/\n"
            "broker: amqp://u:***@b:2/v/\n"
            "opt-in keys in force: rabbitmq.nodes: a:1 b:2\n");
}

TEST(ConfigCheckTest, SummaryForScripts) {
  EXPECT_EQ(ConfigSummaryJson(Decode(SecretFile())),
            "{\"ok\":true,\"targets\":[{\"endpoint\":\"http://hooks.example.com/orders\","
            "\"expectCode\":200,\"events\":[\"alta\",\"baja\"],\"signed\":true},"
            "{\"endpoint\":\"http://127.0.0.1:8080/hook\",\"expectCode\":204,\"events\":[],"
            "\"signed\":false}],\"broker\":[\"amqp://guest:***@127.0.0.1:5672/\"],"
            "\"optIn\":{\"targets[].signing\":\"1 of 2 targets\","
            "\"rabbitmq.deadLetters\":\"true\"}}");
}

TEST(ConfigCheckTest, NoSecretInAnySummary) {
  const Config config = Decode(SecretFile());
  for (const std::string& out : {ConfigSummaryText(config), ConfigSummaryJson(config)}) {
    for (const char* secret :
         {kSecret, kSecret + 6, kEndpointPassword, kBrokerPassword, kHeaderValue}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
  }
}

// A file with a misspelt key under a target and an unknown key under delivery: both are
// ignored by the plugin, and check-config names them.
constexpr char kFileWithUnknownKeys[] =
    "targets:\n"
    "- endpoint: http://hooks.example.com/orders\n"
    "  expectCode: 200\n"
    "  events: [alta]\n"
    "  circuitbreaker: {failures: 3}\n"
    "delivery:\n"
    "  frobnicate: 1\n"
    "rabbitmq: {user: u, pass: p, url: 'mq:5672'}\n";
constexpr char kWarnings[] =
    "line 5: targets[0].circuitbreaker: unknown key (did you mean circuitBreaker?)\n"
    "line 7: delivery.frobnicate: unknown key\n";
constexpr char kSummary[] =
    "configuration is valid\n"
    "target 1: http://hooks.example.com/orders  expect 200  events: alta\n"
    "broker: amqp://u:***@mq:5672/\n"
    "opt-in keys in force: none\n";
constexpr char kJsonSummary[] =
    "{\"ok\":true,\"targets\":[{\"endpoint\":\"http://hooks.example.com/orders\","
    "\"expectCode\":200,\"events\":[\"alta\"],\"signed\":false}],"
    "\"broker\":[\"amqp://u:***@mq:5672/\"],\"optIn\":{}";

// Unknown keys are warnings: printed before the summary (in JSON, a "warnings" list), exit
// status 0, and 1 with --strict. A bad file and a usage mistake keep their statuses.
TEST(ConfigCheckTest, RunWarnsAboutUnknownKeys) {
  const std::string clean =
      "targets:\n- endpoint: http://hooks.example.com/orders\n"
      "  expectCode: 200\n  events: [alta]\n"
      "rabbitmq: {user: u, pass: p, url: 'mq:5672'}\n";
  const std::string bad = "delivery:\n  worker: 2\n  heldDeliveries: 0\n";
  const std::string bad_message =
      "No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 3: invalid value "
      "!!int `0` for delivery.heldDeliveries: want an integer from 1 to 1000\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> args;
    bool json;
    int status;
    std::string out;
    std::string err = "";
  };
  const std::vector<Case> cases = {
      {"warnings", kFileWithUnknownKeys, {}, false, 0, std::string(kWarnings) + kSummary},
      {"warnings with --strict",
       kFileWithUnknownKeys,
       {"--strict"},
       false,
       1,
       std::string(kWarnings) + kSummary},
      {"no warning with --strict", clean, {"--strict"}, false, 0, kSummary},
      {"warnings in JSON",
       kFileWithUnknownKeys,
       {},
       true,
       0,
       std::string(kJsonSummary) +
           ",\"warnings\":[\"line 5: targets[0].circuitbreaker: unknown key (did you mean "
           "circuitBreaker?)\",\"line 7: delivery.frobnicate: unknown key\"]}\n"},
      {"warnings in JSON with --strict",
       kFileWithUnknownKeys,
       {"--strict"},
       true,
       1,
       std::string(kJsonSummary) +
           ",\"warnings\":[\"line 5: targets[0].circuitbreaker: unknown key (did you mean "
           "circuitBreaker?)\",\"line 7: delivery.frobnicate: unknown key\"]}\n"},
      {"no warning in JSON", clean, {"--strict"}, true, 0, std::string(kJsonSummary) + "}\n"},
      {"a bad file is refused, its unknown keys after the problem",
       bad,
       {"--strict"},
       false,
       1,
       bad_message + "line 2: delivery.worker: unknown key (did you mean workers?)\n"},
      {"an unknown option",
       clean,
       {"--strict", "--lenient"},
       false,
       2,
       "",
       "webhooks-jobs: check-config takes only --connect and --strict, not --lenient\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::whk::testing::TempDir dir;
    dir.WriteFile("webhooks.yaml", c.yaml);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = RunCheckConfig(dir.path(), c.args, c.json);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

// A file the plugin refuses: the problem first, then the unknown keys, which often caused it
// (here the rate limit's and the dead letters' keys are misspelt beside an ordered target that
// quorum queues refuse). In JSON they are the "warnings" list beside the message. Exit status 1.
// A text that does not parse as YAML gives the parser's problem alone.
TEST(ConfigCheckTest, RunShowsTheUnknownKeysOfARefusedFile) {
  const std::string typos =
      "targets:\n"
      "- endpoint: http://hooks.example.com/orders\n"
      "  expectCode: 200\n"
      "  events: [alta]\n"
      "  ordered: true\n"
      "  ratelimit: {perSecond: 5}\n"
      "rabbitmq:\n"
      "  url: 'mq:5672'\n"
      "  queueType: quorum\n"
      "  deadletters: true\n";
  const std::string problem =
      "No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 5: ordered: the "
      "retry waits and a minute for the attempts (1920s) must fit in the hold limit (1500s) on "
      "quorum queues, which cannot take an ordered job back in its place: shorten retryWaits or "
      "use classic queues";
  const std::string ratelimit =
      "line 6: targets[0].ratelimit: unknown key (did you mean rateLimit?)";
  const std::string deadletters =
      "line 10: rabbitmq.deadletters: unknown key (did you mean deadLetters?)";
  const std::string unparsable = "targets: [\n  ratelimit: 1\n";
  const std::string syntax = DecodeConfig(unparsable).error().text();
  ASSERT_EQ(syntax.rfind("yaml: line ", 0), 0u) << syntax;
  struct Case {
    const char* name;
    std::string yaml;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"for people", typos, false, problem + "\n" + ratelimit + "\n" + deadletters + "\n"},
      {"for scripts", typos, true,
       "{\"ok\":false,\"message\":" + Json(problem) + ",\"warnings\":[" + Json(ratelimit) + "," +
           Json(deadletters) + "]}\n"},
      {"unparsable, for people", unparsable, false,
       "No se pudo decodificar la configuración: " + syntax + "\n"},
      {"unparsable, for scripts", unparsable, true,
       "{\"ok\":false,\"message\":" + Json("No se pudo decodificar la configuración: " + syntax) +
           "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::whk::testing::TempDir dir;
    dir.WriteFile("webhooks.yaml", c.yaml);
    ::testing::internal::CaptureStdout();
    const int status = RunCheckConfig(dir.path(), {}, c.json);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace whk
