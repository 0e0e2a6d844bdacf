/*
 * Gives a test its own directory and working directory, both undone by destructors. Failures to
 * set up or to change back are reported as test failures and do not throw.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace whk::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/whk-test-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the owner's access to the directory, which would stop remove_all;
  // the error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::ReadFile(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

ScopedChdir::ScopedChdir(const std::string& path) {
  // Saved as an absolute path, so it still leads back from anywhere.
  previous_ = std::filesystem::current_path().string();
  if (::chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path;
}

ScopedChdir::~ScopedChdir() {
  if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "chdir back " << previous_;
}

}  // namespace whk::testing
