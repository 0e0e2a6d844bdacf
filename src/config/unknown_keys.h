// The keys of a webhooks.yaml text that the key table (config_keys.h) does not know. The
// plugin ignores such keys silently; `webhooks-jobs check-config` reports them, since a
// misspelt key (`circuitbreaker`, `worker`) is a setting that silently does not apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config_keys.h"

namespace whk {

// The known key of `section` that `unknown` most likely means: a key equal to it but for
// case first; otherwise the nearest by edit distance (compared without case, the earlier key
// of the table on a tie), when that distance is at most 2 or a third of `unknown`'s length,
// and smaller than that length. None when no key is that close.
std::optional<std::string_view> NearestKnownKey(std::string_view unknown,
                                                const ConfigSection& section);

// One line per unknown key, in file order (by line; keys on one line in the order read):
//   "line N: <path>: unknown key (did you mean <known>?)" or "line N: <path>: unknown key"
// N is the 1-based line of the key; <path> names the key from the top of the file with
// list entries numbered from 0 ("targets[0].circuitbreaker", "delivery.frobnicate",
// "frobnicate"). Every mapping the table describes is searched: the top level, each section,
// each entry of `targets` and each mapping within a target. Values the table does not
// describe as mappings of known keys (headers, sequences of scalars) are not searched, nor
// is anything below an unknown key, and keys that are not scalars are skipped. A mapping
// reached more than once through aliases is reported once. In `signing` an unknown key with
// no near known key is named "(not shown)": it may be a secret written as a key.
// Syntax problems give the parser's error ("yaml: line N: ..."); a text without a document
// gives no warning. Never reads or shows a value.
Result<std::vector<std::string>> FindUnknownConfigKeys(std::string_view yaml);

}  // namespace whk
