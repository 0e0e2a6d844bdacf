// Day-file activity logs under ./logs: one error file and one info file per local day.
#pragma once

#include <string_view>

namespace whk {

// Creates ./logs when it does not exist; any other outcome is ignored silently.
void PrepareLogDirectory();

// Each appends one entry "<RFC 3339 local time> <text>\r\n" with one write, opening and
// closing the day's file. They never fail towards the caller: when the file cannot be
// opened, one "==slog== Error al abrir archivo de log ..." line goes to standard output.
void LogError(std::string_view text);           // ./logs/YYYYMMDD.rabbitmq.error.log
void LogSendMessage(std::string_view text);     // info file, "Enviar MSG: " + text
void LogReceiveMessage(std::string_view text);  // info file, "Recibir MSG: " + text

}  // namespace whk
