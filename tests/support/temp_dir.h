// Test helpers: a temporary directory removed at scope exit, and a scoped working directory.
#pragma once

#include <string>

namespace whk::testing {

// Creates a fresh directory under $TMPDIR (or /tmp); removes it and its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name, creating or truncating it.
  void WriteFile(const std::string& name, const std::string& content) const;
  // Reads path()/name whole; empty when missing.
  std::string ReadFile(const std::string& name) const;

 private:
  std::string path_;
};

// Changes the process's working directory for the scope's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& path);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

}  // namespace whk::testing
