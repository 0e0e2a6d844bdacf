// A throw-away certificate authority and server certificate made with the openssl tool.
#pragma once

#include <string>

namespace whk::testing {

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM): what a client must trust
  std::string cert_file;  // server certificate for localhost and 127.0.0.1, signed by the CA
  std::string key_file;   // the server's private key
  // A certificate from the same CA, with the same key, for the name other.example only: a
  // trusted certificate that names neither localhost nor 127.0.0.1.
  std::string other_name_cert_file;
  std::string error;  // empty on success, else what failed
};

// Writes a new CA and server certificate (EC P-256, valid one day) into `dir`.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace whk::testing
