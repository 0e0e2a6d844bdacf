#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/scoped_identity.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

// Whatever keeps the file from being opened, also on the way to it (the directory), the
// start-up message names the file as the plugin, started in the directory, names it: no
// other path shows.
TEST(LoadConfigFileTest, AFileThatCannotBeOpenedIsNamedAsThePluginNamesIt) {
  const std::string kOpen = "No se pudo abrir el archivo de configuración: open webhooks.yaml: ";
  struct Case {
    const char* name;
    bool searchable;  // the directory grants search (x) to the reader
    const char* dir;  // as given to LoadConfigFile, inside the test's directory
    std::string message;
  } cases[] = {
      {"no file", true, ".", kOpen + "no such file or directory"},
      {"no directory", true, "missing", kOpen + "no such file or directory"},
      {"a plain file as the directory", true, "plain", kOpen + "not a directory"},
      // The plugin's own case: started in a directory it may not search.
      {"a working directory without search permission", false, ".", kOpen + "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("plain", "targets: []\n");
    if (!c.searchable) dir.WriteFile("webhooks.yaml", "targets: []\n");
    ASSERT_EQ(::chmod(dir.path().c_str(), c.searchable ? 0755 : 0600), 0);
    ScopedChdir into(dir.path());
    // Root searches every directory: the reader is an ordinary user.
    std::optional<testing::ScopedIdentity> reader;
    if (testing::RunsAsRoot()) {
      ASSERT_TRUE(reader.emplace(testing::kNobodyUid, testing::kNogroupGid).ok());
    }
    const Result<Config> config = LoadConfigFile(c.dir);
    reader.reset();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), c.message);
  }
}

}  // namespace
}  // namespace whk
