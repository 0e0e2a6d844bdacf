// How the contract's argument records travel on the host link: their names and fields as
// the record codec describes them. Include this where the records are encoded or decoded.
#pragma once

#include "eventplugin/event_plugin.h"
#include "rpc/local_type.h"

namespace whk {

// Evento is a byte sequence on the wire; the other three are texts.
inline void DescribeRecord(RecordBuilder<EventPluginArgs>& r) {
  r.Name("EventPluginArgs")
      .Field("TipoProcesamiento", &EventPluginArgs::TipoProcesamiento)
      .Field("TipoEvento", &EventPluginArgs::TipoEvento)
      .BytesField("Evento", &EventPluginArgs::Evento)
      .Field("IDEvento", &EventPluginArgs::IDEvento);
}

inline void DescribeRecord(RecordBuilder<ConfigMYSQL>& r) {
  r.Name("ConfigMYSQL")
      .Field("User", &ConfigMYSQL::User)
      .Field("Pswd", &ConfigMYSQL::Pswd)
      .Field("Host", &ConfigMYSQL::Host)
      .Field("Port", &ConfigMYSQL::Port)
      .Field("Name", &ConfigMYSQL::Name);
}

}  // namespace whk
