// The JSON string form shared by the job message and the diagnostic log lines. It is a
// stored format: jobs written by one build are read by another, so it never changes.
#pragma once

#include <string>
#include <string_view>

namespace whk {

// Appends `text` as a quoted JSON string to `out`:
//  - '"' and '\' get a backslash; LF, CR, TAB become \n, \r, \t;
//  - other bytes below 0x20 and '<', '>', '&' become \u00XX (lower-case hex);
//  - each byte that is not part of a valid UTF-8 sequence becomes \ufffd;
//  - U+2028 and U+2029 become \u2028 and \u2029;
//  - everything else (including '/', 0x7F and valid multi-byte characters) is copied.
void AppendJsonString(std::string& out, std::string_view text);

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace whk
