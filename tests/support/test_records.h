// Records shared by the record codec's tests.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/local_type.h"

namespace whk::testing {

// The event operations' argument as both sides of the host link declare it.
struct EventArgs {
  std::string TipoProcesamiento;
  std::string TipoEvento;
  std::string Evento;  // a byte sequence on the wire
  std::string IDEvento;
  bool operator==(const EventArgs&) const = default;
};

inline void DescribeRecord(RecordBuilder<EventArgs>& r) {
  r.Name("EventPluginArgs")
      .Field("TipoProcesamiento", &EventArgs::TipoProcesamiento)
      .Field("TipoEvento", &EventArgs::TipoEvento)
      .BytesField("Evento", &EventArgs::Evento)
      .Field("IDEvento", &EventArgs::IDEvento);
}

// The MySQL settings argument.
struct MysqlConfig {
  std::string User;
  std::string Pswd;
  std::string Host;
  std::string Port;
  std::string Name;
  bool operator==(const MysqlConfig&) const = default;
};

inline void DescribeRecord(RecordBuilder<MysqlConfig>& r) {
  r.Name("ConfigMYSQL")
      .Field("User", &MysqlConfig::User)
      .Field("Pswd", &MysqlConfig::Pswd)
      .Field("Host", &MysqlConfig::Host)
      .Field("Port", &MysqlConfig::Port)
      .Field("Name", &MysqlConfig::Name);
}

}  // namespace whk::testing
