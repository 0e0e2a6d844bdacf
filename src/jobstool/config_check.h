// `webhooks-jobs check-config`: reads webhooks.yaml exactly as the plugin does at start-up and
// says what it would run with, without ever showing a secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace whk {

// The opt-in keys whose value differs from the default, in a fixed order, each with the value
// as shown ("rabbitmq.deadLetters" -> "true", "targets[].signing" -> "2 of 3 targets"). Never a
// secret: signing shows only how many targets sign.
std::vector<std::pair<std::string, std::string>> OptInKeysInForce(const Config& config);

// The summary for people, one item per line:
//   configuration is valid
//   target 1: <endpoint without user information>  expect <code>  events: a, b[  signed]
//   broker: <address with the password as ***>          (one line per node when nodes are set)
//   opt-in keys in force: <key>: <value>, ... | none
std::string ConfigSummaryText(const Config& config);

// The same as one JSON object: {"ok":true,"targets":[{"endpoint":...,"expectCode":...,
// "events":[...],"signed":bool}],"broker":[...],"optIn":{"<key>":"<value>",...}}, ending in
// "warnings":["<warning>",...] when `warnings` is not empty.
std::string ConfigSummaryJson(const Config& config, const std::vector<std::string>& warnings = {});

// Runs check-config for webhooks.yaml in `dir`; `args` are the command's own arguments
// ("--connect", "--strict"). A bad file prints the plugin's start-up message on standard
// output (with a line end), then one line per unknown key of the file, since a misspelt key is
// often what made it bad (none when the text does not parse); with `json`
// {"ok":false,"message":...} with the unknown keys as a "warnings" list when there are any. It
// returns 1. A good file prints one line per unknown key (see FindUnknownConfigKeys; with
// `json` the summary's "warnings" list), then the summary, and returns 0; with --strict it
// returns 1 when a key is unknown. With --connect each broker address is dialed and reported, and
// the result is 1 when none answered. Usage mistakes return 2.
int RunCheckConfig(const std::string& dir, const std::vector<std::string>& args, bool json);

}  // namespace whk
