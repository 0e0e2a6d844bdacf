// The key table against the man page webhooks.yaml(5): every key the table knows is
// documented, and every key the page documents is in the table.
#include "config/config_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace whk {
namespace {

std::string ReadManPage() {
  std::ifstream in(WEBHOOKS_SOURCE_DIR "/man/webhooks.yaml.5");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line of roff without its font changes, its macro and its escaped hyphens:
// ".B rabbitmq.user\fR, \fBrabbitmq.pass" -> "rabbitmq.user, rabbitmq.pass".
std::string Plain(std::string line) {
  for (const char* macro : {".BR ", ".B ", ".IR ", ".I ", ".RB "}) {
    if (line.rfind(macro, 0) == 0) {
      line.erase(0, std::string(macro).size());
      break;
    }
  }
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      if (line[i + 1] == 'f' && i + 2 < line.size()) {
        i += 2;  // \fB, \fR, \fI, \fP
        continue;
      }
      if (line[i + 1] == '-') {
        plain += '-';
        ++i;
        continue;
      }
    }
    plain += line[i];
  }
  return plain;
}

// The page's tagged paragraphs (.TP): each tag with the lines of its paragraph.
std::map<std::string, std::vector<std::string>> Entries(const std::string& page) {
  std::map<std::string, std::vector<std::string>> entries;
  std::istringstream lines(page);
  std::string line;
  std::vector<std::string>* body = nullptr;
  bool tag_next = false;
  while (std::getline(lines, line)) {
    if (tag_next) {
      body = &entries[Plain(line)];
      tag_next = false;
    } else if (line == ".TP") {
      tag_next = true;
    } else if (line.rfind(".SH", 0) == 0 || line == ".PP") {
      body = nullptr;
    } else if (body != nullptr) {
      body->push_back(line);
    }
  }
  return entries;
}

// The key paths a tag names ("rabbitmq.user, rabbitmq.pass" names two).
std::vector<std::string> TagKeys(const std::string& tag) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start <= tag.size()) {
    const size_t comma = std::min(tag.find(", ", start), tag.size());
    keys.push_back(tag.substr(start, comma - start));
    start = comma + 2;
  }
  return keys;
}

// A key is documented when a paragraph is tagged with its path, when paragraphs document the
// keys below it ("rabbitmq" by "rabbitmq.user"), or when its section's paragraph names it in
// bold (`failures` in the paragraph of "targets[].circuitBreaker").
TEST(ConfigKeysTest, EveryKeyOfTheTableIsInTheManPage) {
  const std::string page = ReadManPage();
  ASSERT_FALSE(page.empty());
  const auto entries = Entries(page);
  std::set<std::string> tagged;
  for (const auto& [tag, body] : entries) {
    for (const std::string& key : TagKeys(tag)) tagged.insert(key);
  }
  const auto bold_in = [&](const std::string& section, const std::string& name) {
    const auto entry = entries.find(section);
    if (entry == entries.end()) return false;
    for (const std::string& line : entry->second) {
      if (line.rfind(".B", 0) == 0 && Plain(line).rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (const std::string& path : ConfigKeyPaths()) {
    SCOPED_TRACE(path);
    bool documented = tagged.count(path) > 0;
    for (const std::string& tag : tagged) documented = documented || tag.rfind(path + ".", 0) == 0;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
      documented = documented || bold_in(path.substr(0, dot), path.substr(dot + 1));
    }
    EXPECT_TRUE(documented) << path << " is not documented in man/webhooks.yaml.5";
  }
}

TEST(ConfigKeysTest, EveryKeyTheManPageDocumentsIsInTheTable) {
  const std::vector<std::string> paths = ConfigKeyPaths();
  const std::set<std::string> known(paths.begin(), paths.end());
  std::set<std::string> top;
  for (const ConfigKey& key : ConfigRootSection().keys) top.insert(std::string(key.name));
  for (const auto& [tag, body] : Entries(ReadManPage())) {
    for (const std::string& key : TagKeys(tag)) {
      const std::string first = key.substr(0, key.find_first_of(".["));
      if (top.count(first) == 0) continue;  // a file name or another paragraph
      EXPECT_TRUE(known.count(key) > 0) << key << " is documented but not in the key table";
    }
  }
}

TEST(ConfigKeysTest, PathsNameListEntriesAndNestedSections) {
  const std::vector<std::string> paths = ConfigKeyPaths();
  const std::set<std::string> known(paths.begin(), paths.end());
  EXPECT_EQ(known.size(), paths.size()) << "a key appears twice in the table";
  for (const char* path : {"targets", "targets[].endpoint", "targets[].circuitBreaker.failures",
                           "targets[].signing.secretEnv", "rabbitmq.holdLimit",
                           "delivery.heldDeliveries", "metrics.listen"}) {
    EXPECT_TRUE(known.count(path) > 0) << path;
  }
}

}  // namespace
}  // namespace whk
