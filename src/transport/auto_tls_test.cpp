// Generated certificates: what the host expects of them, and PEM counting.
#include "transport/auto_tls.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <ctime>
#include <thread>

namespace whk {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The zeroed buffer makes a missing entry come back as an empty string, so the comparison fails
// with readable output.
std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

TEST(GeneratedCertificate, HasEveryItemTheHostExpects) {
  const time_t before = std::time(nullptr);
  auto generated = GenerateCertificate();
  ASSERT_TRUE(generated.ok()) << generated.error().text();
  X509Ptr cert = Parse(generated->cert_der);
  ASSERT_TRUE(cert);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curve_len = 0;
  // OpenSSL reports the curve by its own short name, which differs from the "P-521" passed when
  // generating.
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len), 1);
  EXPECT_STREQ(curve, "secp521r1");

  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "webhooks");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  // Compares the whole bit set, so an extra usage fails the test just as a missing one does.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  // The indexes follow the order in the generator's "clientAuth,serverAuth" string.
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  // 1 is the result for a v3 certificate whose basic constraints mark it as an authority; other
  // nonzero results stand for weaker evidence.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_verify(cert.get(), key), 1);  // self-signed

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  // The span includes the 30 seconds before generation: 946728030 seconds, which ASN1_TIME_diff
  // splits into 10957 days and 43230 seconds.
  EXPECT_EQ(static_cast<long long>(days) * 86400 + seconds, 262980LL * 3600 + 30);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
  // Allows one second for the clock to move on after `before` was read. With `before` at 1000 and
  // generation at 1001, the start is 971, which equals the limit.
  time_t limit = before - 29;
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), &limit), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  // An upper bound rather than an exact size, since random leading bits can be zero.
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Each call draws a new key and serial, so two certificates must differ.
  auto other = GenerateCertificate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->cert_der, generated->cert_der);
}

TEST(GeneratedCertificate, CountsOnlyParsableCertificateBlocks) {
  auto a = GenerateCertificate();
  auto b = GenerateCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(CountPemCertificates(""), 0u);
  EXPECT_EQ(CountPemCertificates("not a certificate"), 0u);
  // A well-formed PEM block, but not one named CERTIFICATE.
  EXPECT_EQ(CountPemCertificates(a->key_pem), 0u);
  // The block has the right name and decodes, but its content is not a certificate, so it is
  // passed over without being counted.
  EXPECT_EQ(CountPemCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            0u);
  EXPECT_EQ(CountPemCertificates(a->cert_pem), 1u);
  // Neither the text before the first block nor the key between the two certificates stops the
  // scan.
  EXPECT_EQ(CountPemCertificates("junk\n" + a->cert_pem + a->key_pem + b->cert_pem), 2u);
}

}  // namespace
}  // namespace whk
