/*
 * Checks a secret's prefix and decodes the base64 after it; failures give one of two fixed texts
 * that leave out the secret.
 */
#include "config/signing_keys.h"

#include "base/base64.h"

namespace whk {

Result<std::string> DecodeSigningSecret(std::string_view secret) {
  if (secret.empty()) return Error::New("is empty");
  const Error malformed = Error::New("must be whsec_ followed by base64 key bytes");
  if (!secret.starts_with(kSecretPrefix)) return malformed;
  // A copy, because padding is added: 6 characters become 8 before decoding.
  std::string encoded(secret.substr(kSecretPrefix.size()));
  if (encoded.empty() || encoded.find_first_of("\r\n") != std::string::npos) return malformed;
  while (encoded.size() % 4 != 0) encoded += '=';
  Result<std::string> key = Base64Decode(encoded);
  if (!key.ok() || key->empty()) return malformed;
  return key;
}

}  // namespace whk
