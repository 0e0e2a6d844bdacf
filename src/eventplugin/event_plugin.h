// EventPlugin: the host's contract of six event operations and its argument records.
#pragma once

#include <string>

#include "base/error.h"

namespace whk {

using TipoProcesamiento = std::string;

// Argument of the four event operations. Field names are part of the wire contract.
struct EventPluginArgs {
  whk::TipoProcesamiento TipoProcesamiento;
  std::string TipoEvento;
  std::string Evento;  // may be empty; the host link delivers an empty one as absent
  std::string IDEvento;

  bool operator==(const EventPluginArgs&) const = default;
};

// Argument of SetConfigMySQL: the host's MySQL connection settings.
struct ConfigMYSQL {
  std::string User;
  std::string Pswd;
  std::string Host;
  std::string Port;
  std::string Name;

  bool operator==(const ConfigMYSQL&) const = default;
};

// The six operations, as ReturnsAtOnce names them.
enum class EventOperation {
  kPreEventoMySql,
  kPostEventoMySql,
  kPreEventoActivex,
  kPostEventoActivex,
  kSetConfigMySQL,
  kSetConfigActivex,
};

// Every operation returns a byte sequence, or an error whose text crosses the host link.
// Implementations must be safe to call from several threads at once.
class EventPlugin {
 public:
  virtual ~EventPlugin() = default;
  virtual Result<std::string> PreEventoMySql(const EventPluginArgs& args) = 0;
  virtual Result<std::string> PostEventoMySql(const EventPluginArgs& args) = 0;
  virtual Result<std::string> PreEventoActivex(const EventPluginArgs& args) = 0;
  virtual Result<std::string> PostEventoActivex(const EventPluginArgs& args) = 0;
  virtual Result<std::string> SetConfigMySQL(const ConfigMYSQL& config) = 0;
  virtual Result<std::string> SetConfigActivex(const std::string& config) = 0;

  // True for the operations whose implementation returns at once, waiting on nothing (no I/O,
  // no lock held long): the plugin server runs their calls on the task that read them. By
  // default none does, and every call gets a task of its own.
  virtual bool ReturnsAtOnce(EventOperation operation) const {
    (void)operation;
    return false;
  }
};

}  // namespace whk
