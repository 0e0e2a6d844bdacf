// Day-file activity logs: one error file and one info file per local day.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace whk {

// Writes entries under one directory, taking every time from an Env. Any number of threads may
// write through one DayLog at once. The Env must outlive the DayLog.
//
// Each day file is kept open between entries and opened again when the day changes, when
// the path no longer names the open file (renamed, deleted or replaced by an operator) or
// when the file's mode, owner or group changed, so an entry always lands in the file its path
// names at that moment, as if it had opened the file itself, and a file made read-only gives
// the fallback line as a fresh open would. Every entry is still written (not buffered) before
// the call returns.
class DayLog {
 public:
  // `directory` is used as given in file names and messages: "./logs" writes
  // "./logs/YYYYMMDD.rabbitmq.error.log".
  explicit DayLog(Env& env, std::string directory = "./logs");

  // Creates the directory when it does not exist; any other outcome is ignored silently.
  void PrepareDirectory() const;

  // Each appends one entry "<RFC 3339 local time> <text>\r\n" to the day's file with one
  // write. They never fail towards the caller: when the file cannot be opened, one
  // "==slog== Error al abrir archivo de log ..." line goes to standard output.
  void LogError(std::string_view text) const;           // <directory>/YYYYMMDD.rabbitmq.error.log
  void LogSendMessage(std::string_view text) const;     // info file, "Enviar MSG: " + text
  void LogReceiveMessage(std::string_view text) const;  // info file, "Recibir MSG: " + text

 private:
  // The day file last opened for one suffix, and what its open depended on then: which file
  // it is, and who may write to it.
  struct OpenFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::shared_ptr<const UniqueFd> fd;  // writers hold it while they write
  };
  enum Kind { kErrorFile = 0, kInfoFile = 1 };

  void AppendEntry(Kind kind, std::string_view label, std::string_view text) const;
  // The open file that `path` names now, opening it when needed; null (after the fallback
  // line) when it cannot be opened.
  std::shared_ptr<const UniqueFd> FileFor(Kind kind, const std::string& path) const EXCLUDES(mu_);

  Env& env_;
  const std::string directory_;
  mutable Mutex mu_;
  mutable OpenFile files_[2] GUARDED_BY(mu_);
};

}  // namespace whk
