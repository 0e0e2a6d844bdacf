// The opt-in keys of webhooks.yaml (delivery, reliability, signing, metrics): accepted values
// and the exact texts for bad ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/address_guard.h"
#include "jobqueue/queue_names.h"
#include "support/config_problems.h"

namespace whk {
namespace {

using testing::BadCase;
using testing::Problems;
using namespace std::chrono_literals;

// The opt-in keys: absent or null they keep today's behaviour; each accepted value lands in
// its field, and anything else is a problem naming the key.
TEST(DecodeConfigTest, OptInDeliveryKeys) {
  // Each row states the outcome for all three settings, so a row about workers also checks that
  // the publisher stayed per-job and that no guard appeared.
  struct Case {
    const char* name;
    std::string yaml;
    int workers;
    PublisherMode publisher;
    // A row that leaves this out expects no guard at all. That differs from AddressGuard(), the
    // expected value when the guard is on with no allowed networks.
    std::optional<AddressGuard> guard = std::nullopt;
  };
  // Builds the expected allow list in the order written. Each parse result is dereferenced
  // unchecked, so pass well-formed networks here; malformed ones belong in the table of bad cases.
  const auto networks = [](std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> list;
    for (const char* text : texts) list.push_back(*IpNetwork::Parse(text));
    return list;
  };
  const std::vector<Case> good = {
      {"no new keys", "rabbitmq: {url: a}\n", 1, PublisherMode::kPerJob},
      {"null section and values", "delivery:\nrabbitmq: {publisher: ~}\n", 1,
       PublisherMode::kPerJob},
      {"null workers", "delivery: {workers: null}\n", 1, PublisherMode::kPerJob},
      {"one worker", "delivery: {workers: 1}\n", 1, PublisherMode::kPerJob},
      {"most workers", "delivery:\n  workers: 64\n", 64, PublisherMode::kPerJob},
      {"hexadecimal workers", "delivery: {workers: 0x20}\n", 32, PublisherMode::kPerJob},
      {"unknown delivery key ignored", "delivery: {workers: 8, other: x}\n", 8,
       PublisherMode::kPerJob},
      {"shared publisher", "rabbitmq:\n  publisher: shared\n", 1, PublisherMode::kShared},
      {"per-job publisher", "rabbitmq: {publisher: 'per-job'}\n", 1, PublisherMode::kPerJob},
      {"address guard with allowed networks",
       "delivery:\n  blockPrivateNetworks: true\n"
       "  allowNetworks: [127.0.0.2/32, 'fd00::/8', 10.1.0.0/16, 192.168.1.9]\n",
       1, PublisherMode::kPerJob,
       AddressGuard(networks({"127.0.0.2/32", "fd00::/8", "10.1.0.0/16", "192.168.1.9/32"}))},
      {"address guard alone", "delivery: {blockPrivateNetworks: True}\n", 1, PublisherMode::kPerJob,
       AddressGuard()},
      {"address guard off",
       "delivery: {blockPrivateNetworks: false, allowNetworks: [10.0.0.0/8]}\n", 1,
       PublisherMode::kPerJob},
      {"allowed networks alone block nothing", "delivery: {allowNetworks: [10.0.0.0/8]}\n", 1,
       PublisherMode::kPerJob},
      {"null guard keys", "delivery: {blockPrivateNetworks: ~, allowNetworks: ~}\n", 1,
       PublisherMode::kPerJob},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    // Stops the test on a failed decode, because the checks below read through the result and need
    // a value there.
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->Delivery.Workers, c.workers);
    EXPECT_EQ(result->RabbitMQ.Publisher, c.publisher);
    EXPECT_EQ(result->Guard, c.guard);
  }

  const std::vector<BadCase> bad = {
      {"no workers", "delivery: {workers: 0}\n",
       Problems(
           {"line 1: invalid value !!int `0` for delivery.workers: want an integer from 1 to 64"})},
      {"too many workers", "delivery:\n  workers: 65\n",
       Problems({"line 2: invalid value !!int `65` for delivery.workers: want an integer from 1 to "
                 "64"})},
      {"negative workers", "delivery: {workers: -3}\n",
       Problems({"line 1: invalid value !!int `-3` for delivery.workers: want an integer from 1 to "
                 "64"})},
      {"fractional workers", "delivery: {workers: 2.5}\n",
       Problems({"line 1: invalid value !!float `2.5` for delivery.workers: want an integer from 1 "
                 "to 64"})},
      {"quoted workers", "delivery: {workers: \"8\"}\n",
       Problems(
           {"line 1: invalid value !!str `8` for delivery.workers: want an integer from 1 to 64"})},
      {"huge workers", "delivery: {workers: 99999999999999999999}\n",
       Problems(
           {"line 1: invalid value !!int `9999999...` for delivery.workers: want an integer from "
            "1 to 64"})},
      {"workers as a sequence", "delivery: {workers: [8]}\n",
       Problems(
           {"line 1: invalid value !!seq for delivery.workers: want an integer from 1 to 64"})},
      {"delivery is a scalar", "delivery: 8\n",
       Problems({"line 1: invalid value !!int `8` for delivery: want a mapping"})},
      {"unknown publisher", "rabbitmq:\n  publisher: pooled\n",
       Problems({"line 2: invalid value !!str `pooled` for rabbitmq.publisher: want per-job or "
                 "shared"})},
      {"publisher in other case", "rabbitmq: {publisher: Shared}\n",
       Problems({"line 1: invalid value !!str `Shared` for rabbitmq.publisher: want per-job or "
                 "shared"})},
      {"publisher as a mapping", "rabbitmq:\n  publisher: {mode: shared}\n",
       Problems({"line 2: invalid value !!map for rabbitmq.publisher: want per-job or shared"})},
      {"guard switch not a boolean", "delivery:\n  blockPrivateNetworks: yes\n",
       Problems({"line 2: invalid value !!str `yes` for delivery.blockPrivateNetworks: want true "
                 "or false"})},
      {"guard switch a number", "delivery: {blockPrivateNetworks: 1}\n",
       Problems({"line 1: invalid value !!int `1` for delivery.blockPrivateNetworks: want true or "
                 "false"})},
      {"allowed networks not a sequence", "delivery:\n  allowNetworks: 10.0.0.0/8\n",
       Problems({"line 2: invalid value !!str `10.0.0.0/8` for delivery.allowNetworks: want a "
                 "sequence of networks such as [10.0.0.0/8, fd00::/8]"})},
      {"networks that do not parse, even with the guard off",
       "delivery:\n  blockPrivateNetworks: false\n  allowNetworks:\n    - 10.0.0.0/8\n"
       "    - 10.0.0.0/33\n    - 10.1.2.3/8\n    - example.com\n    - [fd00::/8]\n",
       Problems({"line 5: invalid value !!str `10.0.0....` for delivery.allowNetworks: want a "
                 "network such as 10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero",
                 "line 6: invalid value !!str `10.1.2.3/8` for delivery.allowNetworks: want a "
                 "network such as 10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero",
                 "line 7: invalid value !!str `example...` for delivery.allowNetworks: want a "
                 "network such as 10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero",
                 "line 8: invalid value !!seq for delivery.allowNetworks: want a network such as "
                 "10.0.0.0/8, fd00::/8 or 127.0.0.2, host bits zero"})},
      {"problems are collected with the others",
       "targets: 5\ndelivery: {workers: 100}\nrabbitmq: {publisher: x}\n",
       Problems(
           {"line 1: cannot unmarshal !!int `5` into sequence of Target",
            "line 2: invalid value !!int `100` for delivery.workers: want an integer from 1 to 64",
            "line 3: invalid value !!str `x` for rabbitmq.publisher: want per-job or shared"})},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    // The error text may be read only from a failed result, so a decode that unexpectedly succeeds
    // has to stop the test here.
    ASSERT_FALSE(result.ok());
    // Comparing the whole text checks the wording, the line numbers and the order of the problems,
    // and also that no further problem was added.
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// `delivery.heldDeliveries` is read like `delivery.workers`: an integer within its bounds,
// 0 (the consumer's default) when absent or null, and a problem naming the key otherwise.
TEST(DecodeConfigTest, HeldDeliveries) {
  struct Case {
    const char* name;
    std::string yaml;
    int held;
  };
  // Both ends of the range, 1 and 1000, are accepted, and 0x40 gives 4 * 16 = 64. The last row
  // asks for 2 held deliveries with 8 workers: the decoder does not weigh one key against the
  // other, so 2 is stored unchanged.
  const std::vector<Case> good = {
      {"absent", "delivery: {workers: 4}\n", 0},
      {"null", "delivery: {heldDeliveries: ~}\n", 0},
      {"lowest", "delivery: {heldDeliveries: 1}\n", 1},
      {"highest", "delivery:\n  heldDeliveries: 1000\n", 1000},
      {"hexadecimal", "delivery: {heldDeliveries: 0x40}\n", 64},
      {"below the workers (kept as written)", "delivery: {workers: 8, heldDeliveries: 2}\n", 2},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->Delivery.HeldDeliveries, c.held);
  }

  const auto want = [](const std::string& line, const std::string& shown) {
    return Problems({"line " + line + ": invalid value " + shown +
                     " for delivery.heldDeliveries: want an integer from 1 to 1000"});
  };
  const std::vector<BadCase> bad = {
      {"zero", "delivery: {heldDeliveries: 0}\n", want("1", "!!int `0`")},
      {"over the bound", "delivery:\n  workers: 2\n  heldDeliveries: 1001\n",
       want("3", "!!int `1001`")},
      {"negative", "delivery: {heldDeliveries: -16}\n", want("1", "!!int `-16`")},
      {"fractional", "delivery: {heldDeliveries: 16.5}\n", want("1", "!!float `16.5`")},
      {"quoted", "delivery: {heldDeliveries: '16'}\n", want("1", "!!str `16`")},
      {"a sequence", "delivery: {heldDeliveries: [16]}\n", want("1", "!!seq")},
      {"huge", "delivery: {heldDeliveries: 99999999999999999999}\n",
       want("1", "!!int `9999999...`")},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// The keys of broker reliability: their values, their defaults, and a bad value's problem
// naming the key.
TEST(DecodeConfigTest, ReliabilityKeys) {
  // The rabbitmq section is present here but has none of the reliability keys, so these defaults
  // come from missing keys and not from a missing section.
  const Config defaults = *DecodeConfig("rabbitmq:\n  user: u\n");
  EXPECT_TRUE(defaults.RabbitMQ.Nodes.empty());
  EXPECT_FALSE(defaults.RabbitMQ.DeadLetters);
  EXPECT_EQ(defaults.RabbitMQ.QueueType, BrokerQueueType::kClassic);
  EXPECT_EQ(defaults.Delivery.Retries, RetryMode::kInline);
  // An absent holdLimit leaves the field empty instead of storing a duration. The ordered-target
  // tests further down show the hold check counting with 1500s in that case.
  EXPECT_FALSE(defaults.RabbitMQ.HoldLimit);

  // The quotes around [::1]:5674 are needed, since a bare bracket would open a nested sequence in
  // YAML. The node is stored with its brackets and without the quotes.
  Result<Config> all = DecodeConfig(
      "rabbitmq:\n  url: h:5672/sales\n  nodes: [a:5672, 'b.example:5673', '[::1]:5674']\n"
      "  deadLetters: true\n  queueType: quorum\n  holdLimit: 4m30s\n"
      "delivery:\n  retries: queue\n");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->RabbitMQ.Nodes,
            (std::vector<std::string>{"a:5672", "b.example:5673", "[::1]:5674"}));
  EXPECT_TRUE(all->RabbitMQ.DeadLetters);
  EXPECT_EQ(all->RabbitMQ.QueueType, BrokerQueueType::kQuorum);
  EXPECT_EQ(all->Delivery.Retries, RetryMode::kQueue);
  // 4m30s is 4 * 60 + 30 = 270 seconds, or 270000 milliseconds.
  EXPECT_EQ(all->RabbitMQ.HoldLimit, std::chrono::milliseconds(270000));

  // Booleans in any of YAML's spellings, capitalised ones included; hold limits in their units.
  const struct {
    std::string value;
    bool dead_letters;
  } booleans[] = {{"true", true},   {"True", true},   {"TRUE", true},
                  {"false", false}, {"False", false}, {"FALSE", false}};
  // False is also the default, so for the three false spellings the check that matters is that the
  // decode succeeds.
  for (const auto& b : booleans) {
    Result<Config> decoded = DecodeConfig("rabbitmq:\n  deadLetters: " + b.value + "\n");
    ASSERT_TRUE(decoded.ok()) << b.value << ": " << decoded.error().text();
    EXPECT_EQ(decoded->RabbitMQ.DeadLetters, b.dead_letters) << b.value;
  }
  // 1s and 25m are the two ends of the accepted range. 1500ms shows that a limit need not be a
  // whole number of seconds, and 0h10m that units can be combined and a part may be zero.
  const struct {
    std::string value;
    std::chrono::milliseconds limit;
  } limits[] = {{"25m", std::chrono::minutes(25)},
                {"1s", std::chrono::seconds(1)},
                {"90s", std::chrono::seconds(90)},
                {"1500ms", std::chrono::milliseconds(1500)},
                {"0h10m", std::chrono::minutes(10)}};
  for (const auto& l : limits) {
    Result<Config> decoded = DecodeConfig("rabbitmq:\n  holdLimit: " + l.value + "\n");
    ASSERT_TRUE(decoded.ok()) << l.value << ": " << decoded.error().text();
    EXPECT_EQ(decoded->RabbitMQ.HoldLimit, l.limit) << l.value;
  }

  Result<Config> explicit_defaults = DecodeConfig(
      "rabbitmq:\n  deadLetters: false\n  queueType: classic\n  nodes: ~\n"
      "delivery:\n  retries: inline\n");
  ASSERT_TRUE(explicit_defaults.ok()) << explicit_defaults.error().text();
  // Compares the two whole configurations, so writing the defaults out, or giving nodes as null,
  // must leave no trace in any field that the comparison covers.
  EXPECT_EQ(*explicit_defaults, *DecodeConfig("{}\n"));

  const struct {
    std::string yaml;
    std::string problem;
  } bad[] = {
      {"rabbitmq:\n  deadLetters: yes please\n",
       "line 2: invalid value !!str `yes please` for rabbitmq.deadLetters: want true or false"},
      {"rabbitmq:\n  deadLetters: 1\n",
       "line 2: invalid value !!int `1` for rabbitmq.deadLetters: want true or false"},
      {"rabbitmq:\n  queueType: Quorum\n",
       "line 2: invalid value !!str `Quorum` for rabbitmq.queueType: want classic or quorum"},
      {"rabbitmq:\n  queueType: [quorum]\n",
       "line 2: invalid value !!seq for rabbitmq.queueType: want classic or quorum"},
      {"delivery:\n  retries: delayed\n",
       "line 2: invalid value !!str `delayed` for delivery.retries: want inline or queue"},
      {"delivery: inline\n", "line 1: invalid value !!str `inline` for delivery: want a mapping"},
      {"rabbitmq:\n  holdLimit: 26m\n",
       "line 2: invalid value !!str `26m` for rabbitmq.holdLimit: want a duration from 1s to "
       "25m, such as 10m"},
      {"rabbitmq:\n  holdLimit: 600\n",
       "line 2: invalid value !!int `600` for rabbitmq.holdLimit: want a duration from 1s to "
       "25m, such as 10m"},
      {"rabbitmq:\n  holdLimit: 999ms\n",
       "line 2: invalid value !!str `999ms` for rabbitmq.holdLimit: want a duration from 1s to "
       "25m, such as 10m"},
      {"rabbitmq:\n  holdLimit: -5m\n",
       "line 2: invalid value !!str `-5m` for rabbitmq.holdLimit: want a duration from 1s to "
       "25m, such as 10m"},
      {"rabbitmq:\n  nodes: a:5672\n",
       "line 2: invalid value !!str `a:5672` for rabbitmq.nodes: want a sequence of host:port"},
      {"rabbitmq:\n  nodes:\n    - a:5672\n    - b\n    - c:0\n    - u@d:1\n",
       "line 4: invalid value !!str `b` for rabbitmq.nodes: want host:port\n"
       "  line 5: invalid value !!str `c:0` for rabbitmq.nodes: want host:port\n"
       "  line 6: invalid value !!str `u@d:1` for rabbitmq.nodes: want host:port"},
  };
  for (const auto& c : bad) {
    Result<Config> decoded = DecodeConfig(c.yaml);
    ASSERT_FALSE(decoded.ok()) << c.yaml;
    EXPECT_EQ(decoded.error().text(), "yaml: unmarshal errors:\n  " + c.problem) << c.yaml;
  }
}

// The variable is set just before the decode and removed right after it, because DecodeConfig
// looks it up while it reads the file. Its leading space and its doubled space must not produce
// empty secrets, and its second secret is accepted without the trailing = signs.
TEST(DecodeConfigTest, ReadsSigningKeysFromTheFileAndTheEnvironment) {
  ::setenv("WHK_TEST_SIGNING_SECRETS", " whsec_a2V5Mw==  whsec_a2V5NA ", 1);
  Result<Config> config = DecodeConfig(
      "targets:\n"
      "- endpoint: http://a/\n"
      "  signing:\n"
      "    secret: whsec_a2V5MQ==\n"
      "    secrets: [whsec_a2V5Mg==]\n"
      "    secretEnv: WHK_TEST_SIGNING_SECRETS\n"
      "- endpoint: http://b/\n");
  ::unsetenv("WHK_TEST_SIGNING_SECRETS");
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_EQ(config->Targets.size(), 2u);
  // Must hold before the keys are read through the optional on the next line.
  ASSERT_TRUE(config->Targets[0].Signing);
  // The order is part of the result: first secret, then the entries of secrets, then those of the
  // variable from left to right.
  EXPECT_EQ(config->Targets[0].Signing->keys,
            (std::vector<std::string>{"key1", "key2", "key3", "key4"}));
  // Signing belongs to one target: the keys of the first must not carry over to the second, which
  // has no signing section.
  EXPECT_FALSE(config->Targets[1].Signing);
  EXPECT_FALSE(config->Metrics);
}

TEST(DecodeConfigTest, ReadsTheMetricsAddress) {
  struct Case {
    const char* listen;
    ListenAddress address;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", {"127.0.0.1", 9464}}, {":9464", {"127.0.0.1", 9464}},
      {"9464", {"127.0.0.1", 9464}},           {"localhost:80", {"127.0.0.1", 80}},
      {"0.0.0.0:9100", {"0.0.0.0", 9100}},     {"'[::1]:9100'", {"::1", 9100}},
  };
  for (const Case& c : cases) {
    Result<Config> config = DecodeConfig(std::string("metrics:\n  listen: ") + c.listen + "\n");
    ASSERT_TRUE(config.ok()) << c.listen << ": " << config.error().text();
    // Metrics is empty when the section is absent, so its presence is checked before the address
    // is read through it.
    ASSERT_TRUE(config->Metrics) << c.listen;
    EXPECT_EQ(config->Metrics->Listen, c.address) << c.listen;
  }
}

// The first variable is removed in case the environment of the test run defines it. The second
// holds two spaces, so it is set but contains no secret, which must read as "is empty" and not as
// "is not set".
TEST(DecodeConfigTest, RejectsBadOptInValuesNamingTheKey) {
  ::unsetenv("WHK_TEST_UNSET_SECRET");
  ::setenv("WHK_TEST_EMPTY_SECRET", "  ", 1);
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  };
  // The signing rows check that the messages name the key or the type and leave the value out. An
  // empty signing mapping has no key to point at, so its problem is reported on the line of
  // signing itself. A secret given as a sequence yields two problems: one for the wrong type, then
  // one because no text was read for the secret. The metrics rows may quote the address, which is
  // not secret.
  const Case cases[] = {
      {"secret without prefix", "targets:\n- signing:\n    secret: c2VjcmV0\n",
       "yaml: unmarshal errors:\n  line 3: signing.secret: must be whsec_ followed by base64 key "
       "bytes"},
      {"empty secret", "targets:\n- signing:\n    secret: ''\n",
       "yaml: unmarshal errors:\n  line 3: signing.secret: is empty"},
      {"bad base64 in a list", "targets:\n- signing:\n    secrets: [whsec_a2V5, whsec_%%%]\n",
       "yaml: unmarshal errors:\n  line 3: signing.secrets: must be whsec_ followed by base64 key "
       "bytes"},
      {"unset variable", "targets:\n- signing:\n    secretEnv: WHK_TEST_UNSET_SECRET\n",
       "yaml: unmarshal errors:\n  line 3: signing.secretEnv: environment variable "
       "\"WHK_TEST_UNSET_SECRET\" is not set"},
      {"empty variable", "targets:\n- signing:\n    secretEnv: WHK_TEST_EMPTY_SECRET\n",
       "yaml: unmarshal errors:\n  line 3: signing.secretEnv: environment variable "
       "\"WHK_TEST_EMPTY_SECRET\" is empty"},
      {"no secret", "targets:\n- signing: {}\n",
       "yaml: unmarshal errors:\n  line 2: signing: no secret given"},
      // A section of the wrong shape never quotes what may be a secret, short or long.
      {"signing not a mapping", "targets:\n- signing: whsec_c2VjcmV0\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into Signing"},
      {"long secret not in a mapping",
       "targets:\n- signing: whsec_c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into Signing"},
      {"secrets given a string", "targets:\n- signing:\n    secrets: whsec_c2VjcmV0\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str into sequence of string"},
      {"secret given a sequence", "targets:\n- signing:\n    secret: [whsec_c2VjcmV0]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string\n"
       "  line 3: signing.secret: is empty"},
      {"metrics host name", "metrics:\n  listen: example.com:9100\n",
       "yaml: unmarshal errors:\n  line 2: metrics.listen: unknown address "
       "\"example.com:9100\": want an IP address or localhost"},
      {"metrics port zero", "metrics:\n  listen: 127.0.0.1:0\n",
       "yaml: unmarshal errors:\n  line 2: metrics.listen: unknown address \"127.0.0.1:0\": want "
       "a port from 1 to 65535"},
      {"metrics no port", "metrics:\n  listen: 127.0.0.1\n",
       "yaml: unmarshal errors:\n  line 2: metrics.listen: unknown address \"127.0.0.1\": want a "
       "port from 1 to 65535"},
  };
  for (const Case& c : cases) {
    Result<Config> config = DecodeConfig(c.yaml);
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(config.error().text(), c.error) << c.name;
    // Several rows use this piece of text inside their secret. Looking for it separately keeps the
    // test failing if a message starts to show the secret and the expected text is changed to
    // match.
    EXPECT_EQ(config.error().text().find("c2VjcmV0"), std::string::npos) << c.name;
  }
  ::unsetenv("WHK_TEST_EMPTY_SECRET");
}

}  // namespace
// The first target writes its values out, while the second leaves parts of them to the defaults,
// so one decode covers both and shows that the settings of one target do not leak into the other.
TEST(DecodeConfigTest, ReadsEachTargetsProtectionsAndSchedule) {
  Result<Config> config = DecodeConfig(
      "targets:\n"
      "- endpoint: http://a/\n"
      "  circuitBreaker: {failures: 3, coolOff: 90s}\n"
      "  rateLimit: {perSecond: 2.5}\n"
      "  maxInFlight: 4\n"
      "  honorRetryAfter: true\n"
      "  retryWaits: [1m, 5m, 24h]\n"
      "- endpoint: http://b/\n"
      "  circuitBreaker: {}\n"
      "  rateLimit: {perSecond: 100, burst: 7}\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  const Target& a = config->Targets[0];
  EXPECT_EQ(a.Protection.Breaker, (CircuitBreakerSettings{3, 90s}));
  EXPECT_EQ(a.Protection.Rate, (RateLimitSettings{2.5, 3}));  // burst: the rate rounded up
  EXPECT_EQ(a.Protection.MaxInFlight, 4);
  EXPECT_TRUE(a.HonorRetryAfter);
  // The waits keep the order of the file and are stored as milliseconds, so 1m becomes 60000 and
  // 24h becomes 86400000.
  EXPECT_EQ(a.RetryWaits, (std::vector<std::chrono::milliseconds>{1min, 5min, 24h}));
  const Target& b = config->Targets[1];
  // An empty mapping still switches the breaker on, with 5 failures and a cool-off of 60 seconds
  // filled in. Leaving the key out is what leaves the breaker off.
  EXPECT_EQ(b.Protection.Breaker, (CircuitBreakerSettings{5, 60s}));
  // A written burst wins over the one derived from the rate, which would have been 100 here.
  EXPECT_EQ(b.Protection.Rate, (RateLimitSettings{100, 7}));
  // 0 stands for an absent maxInFlight; a written 0 is refused, as the table of bad protection
  // values shows.
  EXPECT_EQ(b.Protection.MaxInFlight, 0);
  EXPECT_FALSE(b.HonorRetryAfter);
  // Empty, and not an empty list, means that the target gives no waits of its own.
  EXPECT_FALSE(b.RetryWaits);
  // None of the keys: no protection at all.
  EXPECT_EQ(DecodeConfig("targets:\n- endpoint: http://c/\n")->Targets[0].Protection,
            ProtectionSettings());
}

// The edges of each range are accepted, with the value as written.
TEST(DecodeConfigTest, AcceptsTheBoundsOfEachProtectionValue) {
  // A row sets one key, and the loop compares both fields, so a rate row also checks that no waits
  // appeared and the other way round. One token a day is 1/86400, about 0.00001157 per second, so
  // 0.0000116 is just inside the range; rounded up, it gives a burst of 1. At the other end,
  // 100000 per second gives a burst of 100000. Ten waits are the longest list accepted.
  const struct {
    const char* yaml;
    std::optional<RateLimitSettings> rate;
    std::optional<std::vector<std::chrono::milliseconds>> waits;
  } cases[] = {
      {"retryWaits: [1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s]", std::nullopt,
       std::vector<std::chrono::milliseconds>(10, 1s)},
      {"retryWaits: [24h]", std::nullopt, std::vector<std::chrono::milliseconds>{24h}},
      // Just above one a day (0.00001157...): a token a day, bursts of one.
      {"rateLimit: {perSecond: 0.0000116}", RateLimitSettings{0.0000116, 1}, std::nullopt},
      {"rateLimit: {perSecond: 100000}", RateLimitSettings{100000, 100000}, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<Config> config =
        DecodeConfig(std::string("targets:\n- endpoint: http://a/\n  ") + c.yaml + "\n");
    ASSERT_TRUE(config.ok()) << c.yaml << ": " << config.error().text();
    EXPECT_EQ(config->Targets[0].Protection.Rate, c.rate) << c.yaml;
    EXPECT_EQ(config->Targets[0].RetryWaits, c.waits) << c.yaml;
  }
}

// Covers values just outside the ranges, wrong types and missing units. A refused perSecond gives
// two problems, one for the value and one for the rateLimit mapping, which is left without a
// usable rate; a mapping with burst alone gets the second problem too. With a valid perSecond, a
// bad burst gives a single problem. A null entry inside retryWaits is refused, unlike a null value
// for many optional keys, and is shown with an empty value.
TEST(DecodeConfigTest, RejectsBadProtectionValuesNamingTheKey) {
  const struct {
    const char* yaml;
    const char* problem;
  } cases[] = {
      {"circuitBreaker: {failures: 0}",
       "invalid value !!int `0` for circuitBreaker.failures: want an integer from 1 to 1000"},
      {"circuitBreaker: {coolOff: 10}",
       "invalid value !!int `10` for circuitBreaker.coolOff: want a duration from 1s to 24h, such "
       "as 1m"},
      {"circuitBreaker: {coolOff: 25h}",
       "invalid value !!str `25h` for circuitBreaker.coolOff: want a duration from 1s to 24h, "
       "such as 1m"},
      {"circuitBreaker: true",
       "invalid value !!bool `true` for circuitBreaker: want a mapping with failures and coolOff"},
      {"rateLimit: {perSecond: -1}",
       "invalid value !!int `-1` for rateLimit.perSecond: want a number from 1/86400 (one a day) "
       "to 100000\n"
       "  line 3: invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {perSecond: 0}",
       "invalid value !!int `0` for rateLimit.perSecond: want a number from 1/86400 (one a day) to "
       "100000\n"
       "  line 3: invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {perSecond: 1e-12}",
       "invalid value !!float `1e-12` for rateLimit.perSecond: want a number from 1/86400 (one a "
       "day) to 100000\n"
       "  line 3: invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {perSecond: 0.0000115}",  // just below one a day (0.00001157...)
       "invalid value !!float `0.0000115` for rateLimit.perSecond: want a number from 1/86400 "
       "(one a day) to 100000\n"
       "  line 3: invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {perSecond: 100001}",
       "invalid value !!int `100001` for rateLimit.perSecond: want a number from 1/86400 (one a "
       "day) to 100000\n"
       "  line 3: invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {burst: 5}",
       "invalid value !!map for rateLimit: want a mapping with perSecond and burst"},
      {"rateLimit: {perSecond: 5, burst: 0}",
       "invalid value !!int `0` for rateLimit.burst: want an integer from 1 to 100000"},
      {"maxInFlight: 0", "invalid value !!int `0` for maxInFlight: want an integer from 1 to 1000"},
      {"maxInFlight: many",
       "invalid value !!str `many` for maxInFlight: want an integer from 1 to 1000"},
      {"honorRetryAfter: sometimes",
       "invalid value !!str `sometimes` for honorRetryAfter: want true or false"},
      {"retryWaits: []",
       "invalid value !!seq for retryWaits: want a sequence of 1 to 10 durations"},
      {"retryWaits: 5m",
       "invalid value !!str `5m` for retryWaits: want a sequence of 1 to 10 durations"},
      {"retryWaits: [1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s]",
       "invalid value !!seq for retryWaits: want a sequence of 1 to 10 durations"},
      {"retryWaits: [1m, 500ms]",
       "invalid value !!str `500ms` for retryWaits: want a duration from 1s to 24h, such as 5m"},
      {"retryWaits: [1m, ~]",
       "invalid value !!null `` for retryWaits: want a duration from 1s to 24h, such as 5m"},
  };
  for (const auto& c : cases) {
    const std::string yaml = std::string("targets:\n- endpoint: http://a/\n  ") + c.yaml + "\n";
    Result<Config> config = DecodeConfig(yaml);
    ASSERT_FALSE(config.ok()) << c.yaml;
    EXPECT_EQ(config.error().text(), std::string("yaml: unmarshal errors:\n  line 3: ") + c.problem)
        << c.yaml;
  }
}

}  // namespace whk

namespace whk {

// `ordered`: each endpoint's queue listed once, in the targets' order, whichever of its targets
// says so; absent, nothing is listed.
TEST(DecodeConfigTest, OrderedTargetsListTheirEndpointsQueues) {
  // Five targets share three endpoints. The queue of b/ is asked for by the first and the fourth
  // target and must be listed once. The queue of a/ is listed although just the second of its two
  // targets asks for it, and c/ with an explicit false gets none.
  Result<Config> config = DecodeConfig(
      "targets:\n"
      "- endpoint: http://b/\n"
      "  ordered: true\n"
      "- endpoint: http://a/\n"
      "- endpoint: http://a/\n"
      "  ordered: true\n"
      "- endpoint: http://b/\n"
      "  ordered: true\n"
      "- endpoint: http://c/\n"
      "  ordered: false\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(
      config->Delivery.OrderedQueues,
      (std::vector<std::string>{OrderedQueueName("http://b/"), OrderedQueueName("http://a/")}));
  EXPECT_TRUE(config->Targets[0].Ordered);
  // The flag stays as written for each target. This one keeps false even though a later target
  // makes the queue of the same endpoint ordered.
  EXPECT_FALSE(config->Targets[1].Ordered);
  EXPECT_FALSE(config->Targets[4].Ordered);
  Result<Config> none = DecodeConfig("targets:\n- endpoint: http://a/\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Delivery.OrderedQueues.empty());
  // The name is fixed for an endpoint: stored jobs find their queue again after an upgrade.
  EXPECT_EQ(OrderedQueueName("http://a/"), "eventos_webhooks.ordered.80f62ee31b629023");
  // Any name that OrderedQueueName makes must be recognised again, also for an endpoint with a
  // path and a query. The right prefix is not enough, as the next line shows with the ending xyz.
  EXPECT_TRUE(IsOrderedQueueName(OrderedQueueName("https://x.example/hook?a=1")));
  EXPECT_FALSE(IsOrderedQueueName("eventos_webhooks.ordered.xyz"));
}

// On quorum queues an ordered job must be held for its whole schedule; on classic queues any
// schedule works (a job is handed back in its place).
TEST(DecodeConfigTest, OrderedTargetsOnQuorumQueuesNeedASchedulesThatCanBeHeld) {
  // Both fragments are pasted into the file. The rabbitmq text follows two spaces of indentation,
  // so a second key in it brings its own line break and spaces, and the target text has to be
  // indented and end with a line break.
  const struct {
    std::string rabbitmq;
    std::string target;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"queueType: classic", "", ""},
      {"queueType: classic", "  circuitBreaker: {failures: 3, coolOff: 1h}\n", ""},
      {"queueType: quorum", "",
       "line 4: ordered: the retry waits and a minute for the attempts (1920s) must fit in the "
       "hold limit (1500s) on quorum queues, which cannot take an ordered job back in its place: "
       "shorten retryWaits or use classic queues"},
      {"queueType: quorum", "  retryWaits: [1m, 5m, 10m]\n", ""},
      {"queueType: quorum", "  retryWaits: [1m, 5m, 10m, 8m]\n", ""},  // 25m with the minute
      {"queueType: quorum\n  holdLimit: 10m", "  retryWaits: [1m, 5m, 10m]\n",
       "line 4: ordered: the retry waits and a minute for the attempts (1020s) must fit in the "
       "hold limit (600s) on quorum queues, which cannot take an ordered job back in its place: "
       "shorten retryWaits or use classic queues"},
      {"queueType: quorum", "  retryWaits: [1m]\n  circuitBreaker: {failures: 3, coolOff: 1m}\n",
       "line 4: ordered: a circuit breaker's cool-offs can hold an ordered job longer than the "
       "hold limit, and a quorum queue cannot take it back in its place: remove circuitBreaker "
       "or use classic queues"},
  };
  // The sums behind the rows, in seconds: waits of 1m, 5m and 10m make 960, plus 60 for the
  // attempts 1020, which fits in 1500 but not in a hold limit of 600. Adding 8m gives exactly
  // 1500, and reaching the limit is still accepted. The default schedule comes to 1920, so it
  // needs shorter waits on quorum queues. The breaker row would fit with 60 + 60 = 120 and is
  // refused all the same.
  for (const auto& c : cases) {
    const std::string yaml =
        "targets:\n- endpoint: http://a/\n  expectCode: 200\n  ordered: true\n" + c.target +
        "rabbitmq:\n  " + c.rabbitmq + "\n";
    Result<Config> config = DecodeConfig(yaml);
    if (c.problem.empty()) {
      // The streamed text is evaluated only when the check fails, so the error is not read from a
      // successful result.
      EXPECT_TRUE(config.ok()) << yaml << config.error().text();
    } else {
      ASSERT_FALSE(config.ok()) << yaml;
      EXPECT_EQ(config.error().text(), "yaml: unmarshal errors:\n  " + c.problem) << yaml;
    }
  }
  Result<Config> invalid = DecodeConfig("targets:\n- endpoint: http://a/\n  ordered: yes please\n");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(),
            "yaml: unmarshal errors:\n  line 3: invalid value !!str `yes please` for ordered: want "
            "true or false");
}

// On quorum queues a rate limit's token waits count towards the hold too: one token interval T
// before the first attempt and at least T before each retry. The hold check reads the settings
// the endpoint's jobs are delivered with (those of its first target), and only for endpoints
// that are ordered.
TEST(DecodeConfigTest, OrderedQuorumHoldCountsTokenWaitsOfTheEndpointsPolicy) {
  // The %s is a plain marker that the helper below replaces with the computed total; no formatting
  // function reads this text.
  constexpr char kRateHold[] =
      "ordered: the retry waits, the rate limit's waits for a token and a minute for the "
      "attempts (%s) must fit in the hold limit (1500s) on quorum queues, which cannot take an "
      "ordered job back in its place: raise rateLimit.perSecond, shorten retryWaits or use "
      "classic queues";
  // Takes the line of the ordered key, the total with its unit, such as "2060s", and an optional
  // ending for the case where another target's settings decide.
  const auto rate_hold = [&](const std::string& line, const std::string& held,
                             const std::string& suffix = "") {
    std::string text = kRateHold;
    text.replace(text.find("%s"), 2, held);
    return Problems({"line " + line + ": " + text + suffix});
  };
  // Both broker fragments are appended after the targets, so they do not shift the line numbers
  // that the expected problems give.
  const std::string quorum = "rabbitmq: {queueType: quorum}\n";
  const std::string classic = "rabbitmq: {queueType: classic}\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // 60 + 1000 before the first attempt + max(60, 1000).
      {"a slow rate",
       "targets:\n- endpoint: http://a/\n  ordered: true\n"
       "  retryWaits: [1m]\n  rateLimit: {perSecond: 0.001}\n" +
           quorum,
       rate_hold("3", "2060s")},
      {"a fast rate",
       "targets:\n- endpoint: http://a/\n  ordered: true\n"
       "  retryWaits: [1m, 5m, 10m]\n  rateLimit: {perSecond: 10}\n" +
           quorum,
       ""},
      // 60 + 500 + three waits of 1s, each stretched to the token interval.
      {"short waits stretched to the token interval",
       "targets:\n- endpoint: http://a/\n  ordered: true\n"
       "  retryWaits: [1s, 1s, 1s]\n  rateLimit: {perSecond: 0.002}\n" +
           quorum,
       rate_hold("3", "2060s")},
      // 24m of waits and the minute fill the hold exactly; the first token's second overruns.
      {"the wait before the first attempt",
       "targets:\n- endpoint: http://a/\n  ordered: true\n"
       "  retryWaits: [1m, 5m, 10m, 8m]\n  rateLimit: {perSecond: 1}\n" +
           quorum,
       rate_hold("3", "1501s")},
      {"a slow rate on classic queues",
       "targets:\n- endpoint: http://a/\n  ordered: true\n"
       "  retryWaits: [1m]\n  rateLimit: {perSecond: 0.001}\n" +
           classic,
       ""},
      {"a slow rate on a target that is not ordered",
       "targets:\n- endpoint: http://a/\n  ordered: false\n"
       "  retryWaits: [1m]\n  rateLimit: {perSecond: 0.001}\n" +
           quorum,
       ""},
      {"a breaker on a target that is not ordered",
       "targets:\n- endpoint: http://a/\n  ordered: false\n"
       "  circuitBreaker: {failures: 3, coolOff: 1m}\n" +
           quorum,
       ""},
      {"the first target of an ordered endpoint sets its rate",
       "targets:\n- endpoint: http://a/\n  retryWaits: [1m]\n  rateLimit: {perSecond: 0.001}\n"
       "- endpoint: http://a/\n  ordered: true\n  retryWaits: [1m]\n" +
           quorum,
       rate_hold("6", "2060s",
                 "; target 1 is the first with this endpoint, and its settings apply to all the "
                 "endpoint's jobs")},
      {"the first target of an ordered endpoint sets its breaker",
       "targets:\n- endpoint: http://a/\n  retryWaits: [1m]\n"
       "  circuitBreaker: {failures: 3, coolOff: 1m}\n"
       "- endpoint: http://a/\n  ordered: true\n  retryWaits: [1m]\n" +
           quorum,
       Problems({"line 6: ordered: a circuit breaker's cool-offs can hold an ordered job longer "
                 "than the hold limit, and a quorum queue cannot take it back in its place: "
                 "remove circuitBreaker or use classic queues; target 1 is the first with this "
                 "endpoint, and its settings apply to all the endpoint's jobs"})},
      {"a later target's rate does not apply",
       "targets:\n- endpoint: http://a/\n  ordered: true\n  retryWaits: [1m]\n"
       "- endpoint: http://a/\n  retryWaits: [1m]\n  rateLimit: {perSecond: 0.001}\n" +
           quorum,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = DecodeConfig(c.yaml);
    // Turns success into an empty string, so one comparison serves accepted and refused files
    // alike, and an unexpected problem shows its full text.
    EXPECT_EQ(config.ok() ? std::string() : config.error().text(), c.error) << c.yaml;
  }
}

namespace {

// `rabbitmq.tls`, and the scheme a url may start with: the settings each file gives, the url
// kept as written, and the problems of contradicting or malformed values.
TEST(DecodeConfigTest, BrokerTls) {
  struct Case {
    const char* name;
    std::string yaml;
    BrokerTlsSettings tls;
    std::string url;
  };
  // The expected result of the row that sets every tls key. Verify is set to false explicitly to
  // match the file.
  BrokerTlsSettings full;
  full.Enabled = true;
  full.CaFile = "/etc/w/ca.pem";
  full.CertFile = "/etc/w/client.pem";
  full.KeyFile = "/etc/w/client.key";
  full.ServerName = "broker.example.org";
  full.Verify = false;
  BrokerTlsSettings on;
  on.Enabled = true;
  const std::vector<Case> good = {
      {"no tls keys: plain, url exact", "rabbitmq: {url: 'h:5672/v'}\n", {}, "h:5672/v"},
      {"null section", "rabbitmq: {url: h, tls: ~}\n", {}, "h"},
      {"every key",
       "rabbitmq:\n  url: h:5671\n  tls:\n    enabled: true\n    caFile: /etc/w/ca.pem\n"
       "    certFile: /etc/w/client.pem\n    keyFile: /etc/w/client.key\n"
       "    serverName: broker.example.org\n    verify: false\n",
       full, "h:5671"},
      {"amqps url switches it on", "rabbitmq: {url: 'amqps://h:5671/v'}\n", on, "amqps://h:5671/v"},
      {"amqps url in capitals", "rabbitmq: {url: 'AMQPS://h'}\n", on, "AMQPS://h"},
      {"amqps url that agrees", "rabbitmq: {url: 'amqps://h', tls: {enabled: true}}\n", on,
       "amqps://h"},
      {"amqp url stays plain", "rabbitmq: {url: 'amqp://h:5672'}\n", {}, "amqp://h:5672"},
      {"keys without enabled leave it off", "rabbitmq: {url: h, tls: {caFile: /c}}\n",
       BrokerTlsSettings{false, "/c"}, "h"},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    ASSERT_TRUE(result.ok()) << result.error().text();
    // Compares all the TLS settings together, so a key that lands in the wrong field fails the
    // row.
    EXPECT_EQ(result->RabbitMQ.Tls, c.tls);
    EXPECT_EQ(result->RabbitMQ.URL, c.url);
  }
  const std::vector<testing::BadCase> bad = {
      {"amqps url against enabled false", "rabbitmq:\n  url: amqps://h\n  tls: {enabled: false}\n",
       testing::Problems({"line 2: rabbitmq.url: amqps:// asks for TLS, and rabbitmq.tls.enabled "
                          "is false"})},
      {"amqp url against enabled true", "rabbitmq:\n  tls: {enabled: true}\n  url: amqp://h\n",
       testing::Problems({"line 3: rabbitmq.url: amqp:// asks for a plain connection, and "
                          "rabbitmq.tls.enabled is true"})},
      {"tls not a mapping", "rabbitmq:\n  tls: yes\n",
       testing::Problems({"line 2: cannot unmarshal !!str `yes` into TLS"})},
      {"enabled not a bool", "rabbitmq:\n  tls: {enabled: 1}\n",
       testing::Problems(
           {"line 2: invalid value !!int `1` for rabbitmq.tls.enabled: want true or false"})},
      {"verify not a bool", "rabbitmq:\n  tls: {verify: off}\n",
       testing::Problems(
           {"line 2: invalid value !!str `off` for rabbitmq.tls.verify: want true or false"})},
  };
  for (const testing::BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    const Result<Config> result = DecodeConfig(c.yaml);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

}  // namespace
}  // namespace whk
