// Signed deliveries against a real HTTP server on 127.0.0.1, each request checked by an
// independent verifier: a Python receiver-side check built on its hmac module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "config/config.h"
#include "delivery/deliveries.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

using testing::HttpConnection;
using testing::HttpRequest;
using testing::LocalHttpServer;

// The verifier cuts off the "whsec_" prefix and decodes the rest as base64 to get the key bytes.
// kSecretB is the wrong key in the first test and the second valid key in the rotation test.
constexpr char kSecretA[] = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
constexpr char kSecretB[] = "whsec_c2Vjb25kIGtleSBieXRlcw==";

// What a receiver does: for each secret it knows, recompute the signature over
// id.timestamp.body and accept when one of the v1 signatures in the header matches; also
// check that the timestamp is within five minutes of its own clock.
constexpr char kVerifier[] = R"PY(
import base64, hashlib, hmac, json, sys, time
cases = json.load(open(sys.argv[1]))
for case in cases:
    key = base64.b64decode(case["secret"][len("whsec_"):])
    body = base64.b64decode(case["body"])
    signed = case["id"].encode() + b"." + case["timestamp"].encode() + b"." + body
    expected = base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
    given = [s.split(",", 1)[1] for s in case["signature"].split(" ") if s.startswith("v1,")]
    if not any(hmac.compare_digest(expected, g) for g in given):
        print("bad signature", case["id"]); sys.exit(1)
    if abs(time.time() - int(case["timestamp"])) > 300:
        print("stale timestamp", case["id"]); sys.exit(1)
print("ok")
)PY";

// Escapes only quotes and backslashes, which is enough for header values and base64 text. A raw
// body may hold control characters, so the caller passes it in as base64.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs the verifier over every recorded request with each of `secrets` in turn; true when
// every request verifies with every secret.
bool VerifiedByReceiver(const std::vector<HttpRequest>& requests,
                        const std::vector<std::string>& secrets) {
  testing::TempDir dir;
  std::string cases = "[";
  for (const HttpRequest& request : requests) {
    for (const std::string& secret : secrets) {
      // The text starts as "[", size 1, so the comma is left out only before the first object.
      if (cases.size() > 1) cases += ',';
      // A header that was not sent must make the verifier refuse the case, not break it: an empty
      // signature yields no v1 entry to match, and a timestamp of "0" still parses as an integer.
      cases += "{\"secret\":" + JsonString(secret) +
               ",\"id\":" + JsonString(request.Header("webhook-id").value_or("")) +
               ",\"timestamp\":" + JsonString(request.Header("webhook-timestamp").value_or("0")) +
               ",\"signature\":" + JsonString(request.Header("webhook-signature").value_or("")) +
               ",\"body\":" + JsonString(Base64Encode(request.body)) + "}";
    }
  }
  cases += "]";
  dir.WriteFile("cases.json", cases);
  dir.WriteFile("verify.py", kVerifier);
  const std::string command =
      "python3 " + dir.path() + "/verify.py " + dir.path() + "/cases.json >/dev/null";
  // The exit status is the whole verdict: the script exits with 1 at the first bad case and with 0
  // once all have passed. An empty request list would pass too, so callers assert the number of
  // requests first.
  return std::system(command.c_str()) == 0;
}

// `yaml_secrets` is pasted in as it is under "signing:", so its lines must bring their own deeper
// indentation and end with a newline.
Config SignedConfig(const std::string& endpoint, const std::string& yaml_secrets) {
  Result<Config> config =
      DecodeConfig("targets:\n- endpoint: " + endpoint +
                   "\n  expectCode: 200\n  events: [alta]\n  signing:\n" + yaml_secrets);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a Config. After a failure the test goes on with an empty one.
  EXPECT_TRUE(config.ok()) << config.error().text();
  return config.ok() ? *config : Config();
}

// The consumer's side of the plugin with `config`'s targets.
std::unique_ptr<Deliveries> MakeDeliveries(const Config& config) {
  return std::make_unique<Deliveries>(config.Targets, std::make_shared<DeliveryClient>(),
                                      std::make_shared<const DayLog>(RealEnv()));
}

// Carries a webhook-id header of its own, so that signed deliveries have something to replace.
Message Job(const std::string& endpoint, const std::string& body) {
  Message message;
  message.Endpoint = endpoint;
  message.ExpectCode = 200;
  message.Body = body;
  message.Headers = HeaderMap{{"content-type", "application/json"},
                              {"webhook-id", "configured values are replaced"}};
  message.IDEvento = "77";
  return message;
}

// Four deliveries are told apart by index: 0 and 1 are the same job, 2 has another event id, and 3
// has the first event id with another body. Deliver's result tests false on success.
TEST(SignedDeliveryTest, EveryAttemptCarriesAVerifiableSignatureAndAStableId) {
  LocalHttpServer server(testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto webhook = MakeDeliveries(
      SignedConfig(server.Url("/hook"), "    secrets: [" + std::string(kSecretA) + "]\n"));
  // In this raw string the backslash sequences stay as two characters each, and the accented
  // letter is more than one byte in UTF-8. The signature therefore has to cover the exact bytes
  // sent.
  const Message job = Job(server.Url("/hook"), R"({"test": 2432232314, "text": "ñ\"\n"})");
  ASSERT_FALSE(webhook->Deliver(job));
  ASSERT_FALSE(webhook->Deliver(job));  // a second attempt of the same job
  Message other = job;
  other.IDEvento = "78";
  ASSERT_FALSE(webhook->Deliver(other));
  Message same_event = job;  // the same event id with another body: another webhook
  same_event.Body = "another body";
  ASSERT_FALSE(webhook->Deliver(same_event));

  const std::vector<HttpRequest> requests = server.Requests();
  // Stops here on a wrong count, since the checks below index the requests directly.
  ASSERT_EQ(requests.size(), 4u);
  // The id is the one the jobs command shows for the job as stored.
  EXPECT_EQ(requests[0].Header("webhook-id"), WebhookId(EncodeMessage(job)));
  EXPECT_NE(requests[3].Header("webhook-id"), requests[0].Header("webhook-id"));
  EXPECT_EQ(requests[3].Header("webhook-id"), WebhookId(EncodeMessage(same_event)));
  EXPECT_TRUE(VerifiedByReceiver(requests, {kSecretA}));
  // The counterpart of the check above: the same requests must be refused under a key they were
  // not signed with.
  EXPECT_FALSE(VerifiedByReceiver(requests, {kSecretB}));
  for (const HttpRequest& request : requests) {
    // A count of one shows that the job's own webhook-id was replaced and not sent beside the
    // generated one, while its content-type passes through.
    EXPECT_EQ(request.HeaderCount("webhook-id"), 1u);
    EXPECT_EQ(request.HeaderCount("webhook-signature"), 1u);
    EXPECT_EQ(request.Header("content-type"), "application/json");
  }
  EXPECT_EQ(requests[0].Header("webhook-id"), requests[1].Header("webhook-id"));
  EXPECT_NE(requests[0].Header("webhook-id"), requests[2].Header("webhook-id"));
  EXPECT_EQ(requests[0].Header("webhook-id")->substr(0, 4), "msg_");
}

// One key comes from the YAML text and the other from the environment, and both must sign the same
// request.
TEST(SignedDeliveryTest, RotationSignsWithEveryKeyFromFileAndEnvironment) {
  LocalHttpServer server(testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ::setenv("WHK_ITEST_SIGNING_SECRET", kSecretB, 1);
  auto webhook = MakeDeliveries(SignedConfig(
      server.Url("/hook"),
      "    secret: " + std::string(kSecretA) + "\n    secretEnv: WHK_ITEST_SIGNING_SECRET\n"));
  ::unsetenv("WHK_ITEST_SIGNING_SECRET");
  // The variable is already unset here, so the key must have been read while the configuration was
  // decoded or the deliveries object was built.
  ASSERT_FALSE(webhook->Deliver(Job(server.Url("/hook"), "{}")));
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each secret is tried by itself, as by a receiver that knows only the old or only the new key;
  // it accepts when one of the signatures in the header is its own.
  EXPECT_TRUE(VerifiedByReceiver(requests, {kSecretA}));
  EXPECT_TRUE(VerifiedByReceiver(requests, {kSecretB}));
  // Equal first and last positions mean at most one space. The two checks above already need a
  // signature for each key, so together they leave exactly two.
  const std::string signature = requests[0].Header("webhook-signature").value_or("");
  EXPECT_EQ(signature.find(' '), signature.rfind(' '));  // exactly two signatures
}

// 307 and 308 repeat the POST with its body, while 303 turns it into a GET without one. The GET
// must be signed over an empty body, as a signature carried over from the POST would not verify.
TEST(SignedDeliveryTest, RedirectedRequestsAreSignedOverWhatTheySend) {
  struct Case {
    int status;
    std::string method_after;
    bool body_after;
  };
  for (const Case& c :
       {Case{307, "POST", true}, Case{308, "POST", true}, Case{303, "GET", false}}) {
    SCOPED_TRACE(c.status);
    // Created before `origin`, whose handler needs this server's URL for its Location header, and
    // so also destroyed after it.
    LocalHttpServer target(testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    const std::string location = target.Url("/moved");
    LocalHttpServer origin([&](const HttpRequest&, HttpConnection& connection) {
      connection.Write("HTTP/1.1 " + std::to_string(c.status) + " Moved\r\nLocation: " + location +
                       "\r\nContent-Length: 0\r\n\r\n");
    });
    auto webhook = MakeDeliveries(
        SignedConfig(origin.Url("/hook"), "    secret: " + std::string(kSecretA) + "\n"));
    ASSERT_FALSE(webhook->Deliver(Job(origin.Url("/hook"), R"({"a":1})")));
    std::vector<HttpRequest> requests = origin.Requests();
    const std::vector<HttpRequest> moved = target.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].method, c.method_after);
    EXPECT_EQ(moved[0].body.empty(), !c.body_after);
    // The redirected request becomes index 1, so one verifier run covers both hops.
    requests.push_back(moved[0]);
    EXPECT_TRUE(VerifiedByReceiver(requests, {kSecretA}));
    // The id is derived from the job and not from what is sent, so it stays the same even when the
    // redirect drops the body.
    EXPECT_EQ(requests[0].Header("webhook-id"), requests[1].Header("webhook-id"));
  }
}

TEST(SignedDeliveryTest, UnsignedTargetsSendNoSignatureHeaders) {
  LocalHttpServer server(testing::Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Result<Config> config =
      DecodeConfig("targets:\n- endpoint: " + server.Url("/hook") + "\n  expectCode: 200\n");
  ASSERT_TRUE(config.ok());
  auto webhook = MakeDeliveries(*config);
  Message job = Job(server.Url("/hook"), "{}");
  // Job sets a webhook-id header itself. Without it, a webhook-* header counted below could only
  // have been added by the delivery code.
  job.Headers.reset();
  ASSERT_FALSE(webhook->Deliver(job));
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"}) {
    EXPECT_EQ(requests[0].HeaderCount(name), 0u) << name;
  }
}

// The server answers 500 where the job expects 200, so Deliver returns an error whose text can be
// searched.
TEST(SignedDeliveryTest, FailuresNeverShowTheSecretOrSignature) {
  LocalHttpServer server(testing::Respond("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nnope"));
  auto webhook = MakeDeliveries(
      SignedConfig(server.Url("/hook"), "    secret: " + std::string(kSecretA) + "\n"));
  const Error error = webhook->Deliver(Job(server.Url("/hook"), "{}"));
  ASSERT_TRUE(error);
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string signature = requests[0].Header("webhook-signature").value_or("-");
  // Looks for just the first characters after the prefix, so that even a shortened secret in the
  // text is caught.
  EXPECT_EQ(error.text().find("MfKQ9r8G"), std::string::npos) << error.text();
  // substr(3) drops "v1,", so the bare base64 is found even if it appears without its version tag.
  EXPECT_EQ(error.text().find(signature.substr(3)), std::string::npos) << error.text();
}

}  // namespace
}  // namespace whk
