/*
 * Checks the signing functions without a network. Secrets are decoded into raw key bytes, and
 * signatures are compared with a fixed expected value and with a second computation through
 * OpenSSL's one-shot HMAC, which shares no streaming code with WebhookSignature. Ids are checked
 * for their form and for depending on the exact job text.
 */
#include "delivery/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "base/base64.h"

namespace whk {
namespace {

TEST(WebhookSignatureTest, MatchesThePublishedVector) {
  Result<std::string> key = DecodeSigningSecret("whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo");
  ASSERT_TRUE(key.ok()) << key.error().text();
  const SigningKeys keys{{*key}};
  EXPECT_EQ(
      WebhookSignature(keys, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
      "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

// An independent computation: OpenSSL's one-shot HMAC over the joined text.
std::string ReferenceSignature(const std::string& key, const std::string& signed_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &size);
  // The buffer is larger than a SHA-256 result and the result may contain zero bytes, so `size`
  // sets the length.
  return "v1," + Base64Encode(std::string(reinterpret_cast<char*>(mac), size));
}

TEST(WebhookSignatureTest, SeveralKeysGiveSeveralSignaturesInOrder) {
  // The second key starts with a zero byte; the explicit length keeps all three bytes, where a
  // plain C string would end at once.
  const SigningKeys keys{{"first key", std::string("\0\x01\xff", 3)}};
  const std::string body(1024, 'x');
  // The timestamp 42 goes in as decimal text between two dots, just as the code under test feeds
  // it.
  const std::string signed_text = "msg_1.42." + body;
  EXPECT_EQ(WebhookSignature(keys, "msg_1", 42, body),
            ReferenceSignature("first key", signed_text) + " " +
                ReferenceSignature(std::string("\0\x01\xff", 3), signed_text));
}

TEST(DecodeSigningSecretTest, ReadsWellFormedSecrets) {
  struct Case {
    const char* secret;
    std::string key;
  };
  const Case cases[] = {
      {"whsec_AAEC", std::string("\0\x01\x02", 3)},
      {"whsec_a2V5", "key"},
      {"whsec_a2V5MQ", "key1"},    // unpadded
      {"whsec_a2V5MQ==", "key1"},  // padded
  };
  for (const Case& c : cases) {
    Result<std::string> key = DecodeSigningSecret(c.secret);
    ASSERT_TRUE(key.ok()) << c.secret << ": " << key.error().text();
    EXPECT_EQ(*key, c.key) << c.secret;
  }
}

// The whole error text is compared, so a message that quoted the secret would fail. A line break
// inside the base64 and an upper-case prefix are refused as well.
TEST(DecodeSigningSecretTest, RejectsMalformedSecretsWithoutRepeatingThem) {
  struct Case {
    const char* secret;
    const char* error;
  };
  const Case cases[] = {
      {"", "is empty"},
      {"whsec_", "must be whsec_ followed by base64 key bytes"},
      {"MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "must be whsec_ followed by base64 key bytes"},
      {"whsec_not*base64!", "must be whsec_ followed by base64 key bytes"},
      {"whsec_a2V5\nMQ", "must be whsec_ followed by base64 key bytes"},
      {"WHSEC_a2V5", "must be whsec_ followed by base64 key bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> key = DecodeSigningSecret(c.secret);
    ASSERT_FALSE(key.ok()) << c.secret;
    EXPECT_EQ(key.error().text(), c.error) << c.secret;
  }
}

TEST(WebhookIdTest, IsStablePerJobAndDiffersBetweenJobs) {
  const std::string job = R"({"endpoint":"http://a/","headers":null,"expectcode":200})";
  const std::string id = WebhookId(job);
  EXPECT_EQ(id, WebhookId(job));
  // One trailing space gives another id, because the text is hashed as it stands and not as parsed
  // JSON.
  EXPECT_NE(id, WebhookId(job + " "));
  ASSERT_EQ(id.size(), 4u + 32u);
  EXPECT_EQ(id.substr(0, 4), "msg_");
  // The search starts after "msg_", whose letters are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

}  // namespace
}  // namespace whk
