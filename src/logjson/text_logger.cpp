#include "logjson/text_logger.h"

#include <string>

#include "base/error.h"
#include "base/fd_write.h"
#include "base/time_format.h"

namespace whk {

void TextLogger::Print(std::string_view text) const {
  std::string line = FormatLocalDateTime(env_.Now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  // One write per line keeps lines from several threads whole.
  IgnoreResult(WriteAll(fd_, line));
}

}  // namespace whk
