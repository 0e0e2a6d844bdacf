#include "support/test_certificates.h"

#include <cstdlib>

namespace whk::testing {

TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates certs;
  certs.ca_file = dir + "/ca.pem";
  certs.cert_file = dir + "/server.pem";
  certs.key_file = dir + "/server-key.pem";
  certs.other_name_cert_file = dir + "/other-name.pem";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + ec + " -keyout " + dir + "/ca-key.pem -out " + certs.ca_file +
          " -days 1 -subj /CN=webhooks-test-ca -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign" +
          quiet,
      "openssl req" + ec + " -keyout " + certs.key_file + " -out " + dir +
          "/server.csr -subj /CN=localhost" + quiet,
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " +
          dir + "/server.ext",
      "openssl x509 -req -in " + dir + "/server.csr -CA " + certs.ca_file + " -CAkey " + dir +
          "/ca-key.pem -CAcreateserial -days 1 -extfile " + dir + "/server.ext -out " +
          certs.cert_file + quiet,
      "openssl req -new -key " + certs.key_file + " -out " + dir +
          "/other-name.csr -subj /CN=other.example" + quiet,
      "printf 'subjectAltName=DNS:other.example\\nextendedKeyUsage=serverAuth\\n' > " + dir +
          "/other-name.ext",
      "openssl x509 -req -in " + dir + "/other-name.csr -CA " + certs.ca_file + " -CAkey " + dir +
          "/ca-key.pem -CAcreateserial -days 1 -extfile " + dir + "/other-name.ext -out " +
          certs.other_name_cert_file + quiet,
  };
  for (const std::string& command : commands) {
    if (std::system(command.c_str()) != 0) {
      certs.error = "failed: " + command;
      return certs;
    }
  }
  return certs;
}

}  // namespace whk::testing
