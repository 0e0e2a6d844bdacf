// A throw-away certificate authority and server certificate made with the openssl tool.
#pragma once

#include <string>

namespace whk::testing {

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM): what a client must trust
  std::string cert_file;  // server certificate for localhost and 127.0.0.1, signed by the CA
  std::string key_file;   // the server's private key
  std::string error;      // empty on success, else what failed
};

// Writes a new CA and server certificate (EC P-256, valid one day) into `dir`.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace whk::testing
