// Day-file activity logs: one error file and one info file per local day.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace whk {

// Writes entries under one directory, taking every time from an Env. Holds only read-only
// settings, so any number of threads may write through one DayLog at once. The Env must
// outlive the DayLog.
class DayLog {
 public:
  // `directory` is used as given in file names and messages: "./logs" writes
  // "./logs/YYYYMMDD.rabbitmq.error.log".
  explicit DayLog(Env& env, std::string directory = "./logs");

  // Creates the directory when it does not exist; any other outcome is ignored silently.
  void PrepareDirectory() const;

  // Each appends one entry "<RFC 3339 local time> <text>\r\n" with one write, opening and
  // closing the day's file. They never fail towards the caller: when the file cannot be
  // opened, one "==slog== Error al abrir archivo de log ..." line goes to standard output.
  void LogError(std::string_view text) const;           // <directory>/YYYYMMDD.rabbitmq.error.log
  void LogSendMessage(std::string_view text) const;     // info file, "Enviar MSG: " + text
  void LogReceiveMessage(std::string_view text) const;  // info file, "Recibir MSG: " + text

 private:
  void AppendEntry(std::string_view suffix, std::string_view label, std::string_view text) const;

  Env& env_;
  const std::string directory_;
};

}  // namespace whk
