// Unknown keys of webhooks.yaml: where they are found, how they are named, which known key is
// suggested, and that the plugin's own reader still ignores them.
#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace whk {
namespace {

using Lines = std::vector<std::string>;

// Returns the warnings for `yaml`. A text that does not parse is recorded as a failure here and
// then counts as no warnings, so the caller's comparison still runs and the remaining cases are
// not lost.
Lines Find(const std::string& yaml) {
  Result<std::vector<std::string>> found = FindUnknownConfigKeys(yaml);
  EXPECT_TRUE(found.ok()) << found.error().text();
  return found.ok() ? *found : Lines{};
}

// Each file decodes as the plugin reads it (unknown keys are no problem) and gives exactly
// these warnings.
TEST(UnknownConfigKeysTest, NamesEachUnknownKeyWithItsLineAndPath) {
  struct Case {
    const char* name;
    std::string yaml;
    Lines warnings;
  };
  const std::vector<Case> cases = {
      {"a target's key in lower case",
       "targets:\n- endpoint: http://a/\n  expectCode: 200\n  events: [alta]\n"
       "  circuitbreaker: {failures: 3}\n",
       {"line 5: targets[0].circuitbreaker: unknown key (did you mean circuitBreaker?)"}},
      {"the second target's rate limit",
       "targets:\n- endpoint: http://a/\n- endpoint: http://b/\n  ratelimit:\n    perSecond: 5\n",
       {"line 4: targets[1].ratelimit: unknown key (did you mean rateLimit?)"}},
      {"a broker key in lower case",
       "rabbitmq:\n  url: a\n  deadletters: true\n",
       {"line 3: rabbitmq.deadletters: unknown key (did you mean deadLetters?)"}},
      {"a delivery key in the singular",
       "delivery:\n  worker: 4\n",
       {"line 2: delivery.worker: unknown key (did you mean workers?)"}},
      {"a top-level key",
       "target:\n- endpoint: http://a/\n",
       {"line 1: target: unknown key (did you mean targets?)"}},
      {"nothing close",
       "delivery:\n  workers: 2\n  frobnicate: 1\n",
       {"line 3: delivery.frobnicate: unknown key"}},
      {"a top-level key with nothing close",
       "rabbitmq: {url: a}\nwebhooks: []\n",
       {"line 2: webhooks: unknown key"}},
      {"nested in a target's mappings",
       "targets:\n- endpoint: http://a/\n  circuitBreaker:\n    failure: 3\n    coolOff: 1m\n"
       "  rateLimit: {perSecond: 2, brust: 4}\n  signing:\n    secretenv: HOOK_SECRET\n",
       {"line 4: targets[0].circuitBreaker.failure: unknown key (did you mean failures?)",
        "line 6: targets[0].rateLimit.brust: unknown key (did you mean burst?)",
        "line 8: targets[0].signing.secretenv: unknown key (did you mean secretEnv?)"}},
      {"a far key in signing may be a secret and is not shown",
       "targets:\n- endpoint: a\n  signing:\n    secret: x\n"
       "    ? whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n    secrts: [y]\n",
       {"line 5: targets[0].signing.(not shown): unknown key",
        "line 6: targets[0].signing.secrts: unknown key (did you mean secrets?)"}},
      {"metrics",
       "metrics:\n  listn: ':9464'\n",
       {"line 2: metrics.listn: unknown key (did you mean listen?)"}},
      {"in file order across sections",
       "delivery: {retrys: queue}\nextra: 1\ntargets:\n- {endpoint: x, Events: [a]}\n"
       "rabbitmq:\n  holdlimit: 1m\n",
       {"line 1: delivery.retrys: unknown key (did you mean retries?)",
        "line 2: extra: unknown key",
        "line 4: targets[0].Events: unknown key (did you mean events?)",
        "line 6: rabbitmq.holdlimit: unknown key (did you mean holdLimit?)"}},
      {"every known key",
       R"(targets:
- endpoint: http://a/
  expectCode: 200
  headers: {X-Anything: 1, circuitbreaker: 2}
  events: [alta]
  signing: {secret: x, secrets: [y], secretEnv: Z}
  circuitBreaker: {failures: 3, coolOff: 1m}
  rateLimit: {perSecond: 2, burst: 4}
  maxInFlight: 2
  honorRetryAfter: true
  retryWaits: [1m]
rabbitmq: {user: u, pass: p, url: a, nodes: ['a:1'], deadLetters: true, queueType: quorum,
  publisher: shared, holdLimit: 1m}
delivery: {retries: queue, workers: 2, heldDeliveries: 8, blockPrivateNetworks: true,
  allowNetworks: [10.0.0.0/8]}
metrics: {listen: ':9464'}
)",
       {}},
      {"nothing below an unknown key",
       "delivery:\n  limits:\n    worker: 1\n",
       {"line 2: delivery.limits: unknown key"}},
      {"sections that are null or not mappings",
       "targets:\n- ~\n- endpoint: a\n  circuitBreaker: ~\ndelivery:\nmetrics: ~\n",
       {}},
      {"a mapping reached twice through an alias is reported once",
       "targets:\n- &t {endpoint: a, evnts: [x]}\n- *t\n",
       {"line 2: targets[0].evnts: unknown key (did you mean events?)"}},
      {"an aliased section is searched as the section it stands in",
       "x-shared: &b {failures: 2, colOff: 1m}\ntargets:\n- {endpoint: a, circuitBreaker: *b}\n",
       {"line 1: x-shared: unknown key",
        "line 1: targets[0].circuitBreaker.colOff: unknown key (did you mean coolOff?)"}},
      {"sorted by line when an alias points back",
       "targets:\n- endpoint: a\n  headers: &b {colOff: 1m}\n  frob: 1\n  circuitBreaker: *b\n",
       {"line 3: targets[0].circuitBreaker.colOff: unknown key (did you mean coolOff?)",
        "line 4: targets[0].frob: unknown key"}},
      {"non-scalar keys are skipped", "? [a, b]\n: 1\n", {}},
      {"an empty file", "", {}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure raised inside Find as well, which knows only the text.
    SCOPED_TRACE(c.name);
    // Compares whole lists, so a missing, extra or misplaced warning fails just as wrong wording
    // does.
    EXPECT_EQ(Find(c.yaml), c.warnings);
    // The plugin's reader ignores them all, and without reading secrets it cannot fail on the
    // placeholder secrets above.
    const Result<Config> decoded = DecodeConfig(c.yaml, /*read_secrets=*/false);
    // The empty text is exempt: it must give no warnings, but this test leaves open whether
    // DecodeConfig accepts it.
    EXPECT_TRUE(decoded.ok() || c.yaml.empty()) << decoded.error().text();
  }
}

// The flow sequence is never closed. The expected text comes from DecodeConfig instead of being
// written out, which holds both functions to one message and survives a change in the parser's
// wording.
TEST(UnknownConfigKeysTest, ASyntaxProblemIsTheParsersMessage) {
  const Result<std::vector<std::string>> found = FindUnknownConfigKeys("targets: [\n");
  // Ends the test if the text was accepted, since the next line reads the error of a failed
  // result.
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), DecodeConfig("targets: [\n").error().text());
}

TEST(UnknownConfigKeysTest, SuggestsOnlyANearKnownKey) {
  struct Case {
    // Owned, because the key of 100 letters is built at run time and a view of that temporary
    // would dangle. The suggestions can be views, as they point at literals.
    std::string unknown;
    std::optional<std::string_view> suggested;
  };
  // The section under `targets` describes one entry of the list, so its keys are those of a single
  // target, such as `endpoint`.
  const ConfigSection& target = *ConfigRootSection().Find(config_key::kTargets)->section;
  const ConfigSection& delivery = *ConfigRootSection().Find(config_key::kDelivery)->section;
  // The limit is the larger of 2 and a third of the unknown key's length. `heldDelivery` has 12
  // letters, so 4 edits are allowed and the 3 to `heldDeliveries` pass; `retrys` has 6, and its 2
  // edits to `retries` just fit. `x` could pass only with 0 edits, as the distance must also be
  // below its length of 1. The 100 letters allow 33 edits, far fewer than any key needs.
  const std::vector<std::pair<const ConfigSection*, Case>> cases = {
      {&target, {"CIRCUITBREAKER", "circuitBreaker"}},  // case alone, however far
      {&target, {"endpont", "endpoint"}},
      {&target, {"expect_code", "expectCode"}},
      {&target, {"retrywait", "retryWaits"}},
      {&target, {"maxInflights", "maxInFlight"}},  // case and one letter
      {&target, {"honourRetryAfter", "honorRetryAfter"}},
      {&target, {"url", std::nullopt}},  // 3 edits from every key
      {&target, {"x", std::nullopt}},
      {&delivery, {"wrokers", "workers"}},  // a swap is two edits
      {&delivery, {"heldDelivery", "heldDeliveries"}},
      {&delivery, {"allowedNetworks", "allowNetworks"}},
      {&delivery, {"blockPrivate", std::nullopt}},  // 8 edits, over a third of 12
      {&delivery, {"retrys", "retries"}},
      {&delivery, {std::string(100, 'w'), std::nullopt}},
      // Just past the tolerance: a wider one would offer a key of another meaning.
      {&target, {"retryDelays", std::nullopt}},  // 5 edits from retryWaits, a third of 11 is 3
      {&target, {"retryAfter", std::nullopt}},   // 4 edits from retryWaits, a third of 10 is 3
      {&delivery, {"holders", std::nullopt}},    // 3 edits from workers, the floor is 2
  };
  for (const auto& [section, c] : cases) {
    // Compares the suggested text, or the absence of a suggestion on both sides. The key is
    // streamed because no trace names the case here.
    EXPECT_EQ(NearestKnownKey(c.unknown, *section), c.suggested) << c.unknown;
  }
}

}  // namespace
}  // namespace whk
