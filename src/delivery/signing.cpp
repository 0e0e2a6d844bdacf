#include "delivery/signing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "base/base64.h"

namespace whk {
namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// Fetching looks an algorithm up by name among the providers, which costs more than hashing
// a small body; both algorithms are fetched once and kept for the life of the process.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// An HMAC-SHA256 context with no key yet, never changed after it is made; each signature
// starts from a copy of it, so no lookup happens per signature.
const EVP_MAC_CTX* HmacSha256Template() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    IgnoreResult(EVP_MAC_CTX_set_params(made, params));
    return made;
  }();
  return ctx;
}

}  // namespace

std::string WebhookId(std::string_view stored_job) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // Fails only when memory runs out; the id is then the same for every job, never a crash.
  IgnoreResult(EVP_Digest(stored_job.data(), stored_job.size(), digest.data(), &digest_size,
                          Sha256(), nullptr));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "msg_";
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
    const MacContext ctx(EVP_MAC_CTX_dup(HmacSha256Template()));
    // These calls fail only when memory runs out; the signature is then wrong and the
    // receiver refuses the request, which counts as a failed attempt.
    const auto feed = [&](std::string_view part) {
      IgnoreResult(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size()));
    };
    IgnoreResult(EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                              key.size(), nullptr));
    feed(id);
    feed(".");
    feed(timestamp_text);
    feed(".");
    feed(body);
    IgnoreResult(EVP_MAC_final(ctx.get(), mac.data(), &mac_size, mac.size()));
    if (!signatures.empty()) signatures += ' ';
    signatures += "v1,";
    signatures +=
        Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_size));
  }
  return signatures;
}

}  // namespace whk
