#include "delivery/day_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd_write.h"
#include "base/system_error.h"
#include "base/time_format.h"
#include "base/unique_fd.h"

namespace whk {

namespace {

constexpr std::string_view kErrorFileSuffix = ".rabbitmq.error.log";
constexpr std::string_view kInfoFileSuffix = ".rabbitmq.info.log";
constexpr std::string_view kOpenFailurePrefix = "==slog== Error al abrir archivo de log ";

}  // namespace

DayLog::DayLog(Env& env, std::string directory) : env_(env), directory_(std::move(directory)) {}

std::shared_ptr<const UniqueFd> DayLog::FileFor(Kind kind, const std::string& path) const {
  MutexLock lock(mu_);
  OpenFile& open_file = files_[kind];
  struct stat now;
  // The kept file serves only while the path still names that very file, with the mode and
  // owners that the open was checked against: after a rename, a delete or a replacement, and
  // after a chmod, chown or chgrp (which may take the write permission away), the next entry
  // opens the path again, so that it meets what a fresh open would.
  if (open_file.fd && open_file.path == path && ::stat(path.c_str(), &now) == 0 &&
      now.st_dev == open_file.device && now.st_ino == open_file.inode &&
      now.st_mode == open_file.mode && now.st_uid == open_file.owner &&
      now.st_gid == open_file.group) {
    return open_file.fd;
  }
  open_file = OpenFile();

  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int open_errno = errno;
    // Descriptor 1 as it is now: after the launch handshake it is the pipe to the host.
    IgnoreResult(WriteAll(STDOUT_FILENO, std::string(kOpenFailurePrefix) +
                                             PathErrorText("open", path, open_errno) + "\n"));
    return nullptr;
  }
  auto file = std::make_shared<const UniqueFd>(fd);
  struct stat opened;
  if (::fstat(fd, &opened) == 0) {
    open_file.path = path;
    open_file.device = opened.st_dev;
    open_file.inode = opened.st_ino;
    open_file.mode = opened.st_mode;
    open_file.owner = opened.st_uid;
    open_file.group = opened.st_gid;
    open_file.fd = file;
  }
  return file;
}

// Appends "<timestamp> <label><text>\r\n" to today's file of `kind`. The file name and the
// timestamp come from two clock readings, so an entry written across midnight lands in the
// previous day's file with the new day's timestamp.
void DayLog::AppendEntry(Kind kind, std::string_view label, std::string_view text) const {
  std::string path = directory_;
  path += '/';
  path += FormatLocalDate(env_.Now());
  path += kind == kErrorFile ? kErrorFileSuffix : kInfoFileSuffix;
  const std::shared_ptr<const UniqueFd> file = FileFor(kind, path);
  if (!file) return;

  std::string entry = FormatRfc3339Local(env_.Now());
  entry += ' ';
  entry += label;
  entry += text;
  entry += "\r\n";
  // One write in append mode keeps concurrent entries whole without a lock. Write errors
  // have nowhere to go and are ignored.
  IgnoreResult(WriteAll(file->get(), entry));
}

void DayLog::LogError(std::string_view text) const { AppendEntry(kErrorFile, "", text); }

void DayLog::LogSendMessage(std::string_view text) const {
  AppendEntry(kInfoFile, "Enviar MSG: ", text);
}

void DayLog::LogReceiveMessage(std::string_view text) const {
  AppendEntry(kInfoFile, "Recibir MSG: ", text);
}

void DayLog::PrepareDirectory() const {
  struct stat info;
  // stat follows symbolic links. Only a missing entry is created; everything else (already
  // there, a file in the way, creation failing) is left for the writers to meet.
  if (::stat(directory_.c_str(), &info) != 0 && errno == ENOENT) {
    ::mkdir(directory_.c_str(), 0775);
  }
}

}  // namespace whk
