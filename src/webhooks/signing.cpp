/*
 * Turns whsec_ secrets into raw HMAC keys, derives a message id from a stored job's bytes, and
 * signs id, timestamp and body with each key. The id depends on nothing but those bytes, so an
 * unchanged job gets the same id again. The functions share no state except the HMAC algorithm
 * object, fetched on first use.
 */
#include "webhooks/signing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "base/base64.h"

namespace whk {
namespace {

// The HMAC implementation, fetched once: fetching looks the algorithm up by name.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

Result<std::string> DecodeSigningSecret(std::string_view secret) {
  if (secret.empty()) return Error::New("is empty");
  const Error malformed = Error::New("must be whsec_ followed by base64 key bytes");
  if (!secret.starts_with(kSecretPrefix)) return malformed;
  // Padding may be missing: a 32-byte key written as 43 characters gets one '=' to reach 44, a
  // multiple of 4.
  std::string encoded(secret.substr(kSecretPrefix.size()));
  if (encoded.empty() || encoded.find_first_of("\r\n") != std::string::npos) return malformed;
  while (encoded.size() % 4 != 0) encoded += '=';
  Result<std::string> key = Base64Decode(encoded);
  if (!key.ok() || key->empty()) return malformed;
  return key;
}

std::string WebhookId(std::string_view stored_job) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(stored_job.data(), stored_job.size(), digest.data(), &digest_size, EVP_sha256(),
             nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "msg_";
  // Half of the 32-byte digest is kept, so the id is msg_ plus 32 hex digits; byte 0xa7 becomes a,
  // then 7.
  for (size_t i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xf];
  }
  return id;
}

std::string WebhookSignature(const SigningKeys& keys, std::string_view id, int64_t timestamp,
                             std::string_view body) {
  const std::string timestamp_text = std::to_string(timestamp);
  std::string signatures;
  for (const std::string& key : keys.keys) {
    // HMAC over the three parts fed in turn, so the body is never copied.
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    size_t mac_size = 0;
    const std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
    // The parameter holds a pointer to this writable array, not a copy, so the array must outlive
    // EVP_MAC_init; size 0 makes OpenSSL measure the string itself.
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    const auto feed = [&](std::string_view part) {
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size());
    };
    EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    feed(id);
    feed(".");
    feed(timestamp_text);
    feed(".");
    feed(body);
    EVP_MAC_final(ctx.get(), mac.data(), &mac_size, mac.size());
    // Two keys give two entries in key order, v1,A v1,B, split by one space; no keys give an empty
    // string.
    if (!signatures.empty()) signatures += ' ';
    signatures += "v1,";
    signatures +=
        Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_size));
  }
  return signatures;
}

}  // namespace whk
