// BrokerTlsSettings: how the operator asks for TLS on every broker connection (the
// `rabbitmq.tls` section), as read from the configuration and read-only afterwards.
#pragma once

#include <string>

namespace whk {

// Every member has an initializer, so that initializer lists naming only the first ones stay
// complete. With `Enabled` false nothing else here is used and every connection is plain.
struct BrokerTlsSettings {
  bool Enabled = false;
  // PEM file of the authorities that may sign the broker's certificate; empty: the system's
  // trusted roots.
  std::string CaFile{};
  // PEM files of a client certificate (with its chain) and its private key, for brokers that
  // ask for one; both or neither. The key must not be encrypted.
  std::string CertFile{};
  std::string KeyFile{};
  // The name the broker's certificate must carry (and the name sent in the handshake); empty:
  // the host of each address. A literal IP address is matched against the certificate's IP
  // addresses.
  std::string ServerName{};
  // False accepts any certificate under any name: unsafe, logged at start-up.
  bool Verify = true;

  bool operator==(const BrokerTlsSettings&) const = default;
};

}  // namespace whk
