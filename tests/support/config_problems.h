// Bad webhooks.yaml files and the texts the configuration reader gives for them.
#pragma once

#include <initializer_list>
#include <string>

namespace whk::testing {

// A file the reader must refuse, with the exact text it gives.
struct BadCase {
  const char* name;
  std::string yaml;
  std::string error;
};

// The text for a list of problems, each with its line number.

inline std::string Problems(std::initializer_list<std::string> problems) {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

}  // namespace whk::testing
