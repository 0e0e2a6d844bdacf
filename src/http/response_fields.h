// The header field lines of a response head, as an endpoint sent them (outside input).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/delivery_response.h"

namespace whk {

// `text` without a trailing line end and without blanks or tabs at either end.
std::string_view TrimFieldText(std::string_view text);

// Adds the fields of `lines` (field lines as received, each with its line end) to `headers`
// under canonical names, in arrival order. A line that begins with a blank or tab continues the
// field before it (joined with one blank); a line without a colon is skipped.
void ParseResponseFields(std::string_view lines, std::vector<ResponseHeader>& headers);

// The value of the first field of `lines` whose name is `name` in any letter case, without
// parsing the others; continuation lines are not joined.
std::optional<std::string> FindResponseField(std::string_view lines, std::string_view name);

}  // namespace whk
