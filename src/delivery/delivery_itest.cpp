// Delivery attempts against real HTTP servers on 127.0.0.1: what the endpoint receives, the
// status check and response dump, failures and limits, the client's connection reuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "delivery/deliveries.h"
#include "delivery/delivery.h"
#include "support/delivery_test_util.h"
#include "support/http_test_server.h"

namespace whk {
namespace {

using namespace delivery_itest;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::LocalHttpServer;
using testing::Respond;

// ---------------------------------------------------------------------------------------
// What the endpoint receives

TEST(DeliveryRequestTest, SendsExactlyTheDescribedFields) {
  LocalHttpServer server(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  DeliveryClient client(TestOptions());
  const std::string endpoint =
      "http://hook%20user:pa%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/hook?x=1#frag";
  const HeaderMap headers = {
      {"x-api-key", "k1"},
      {"content-type", "application/json"},
      {"host", "evil.example"},
      {"content-length", "99"},
      {"transfer-encoding", "chunked"},
      {"trailer", "X-Sum"},
      {"x-empty", ""},
      {"x-spaced", "a  b\tc"},
  };
  ASSERT_EQ(Text(DeliverMessage(client, Job(endpoint, 200, R"({"a":1})", headers))), "<none>");

  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook?x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, R"({"a":1})");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"User-Agent", kDefaultUserAgent},
      {"Content-Length", "7"},
      {"Accept-Encoding", "gzip"},
      {"Authorization", "Basic " + Base64Encode("hook user:pa:ss")},
      {"Content-Type", "application/json"},
      {"X-Api-Key", "k1"},
      {"X-Empty", ""},
      {"X-Spaced", "a  b\tc"},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(r.HeaderCount(name), 1u) << name;
    EXPECT_EQ(r.Header(name).value_or("<absent>"), value) << name;
  }
  EXPECT_EQ(r.headers.size(), want.size()) << "unexpected extra header fields";
  for (const auto& [name, value] : r.headers) {
    // Names go out in canonical form.
    EXPECT_NE(name, "x-api-key");
  }
}

TEST(DeliveryRequestTest, HeaderRulesTable) {
  const struct {
    const char* name;
    std::optional<HeaderMap> headers;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> want;  // "<absent>" for none
  } cases[] = {
      {"empty body is posted with length 0", std::nullopt, "", {{"Content-Length", "0"}}},
      {"absent body is posted with length 0",
       std::nullopt,
       std::nullopt,
       {{"Content-Length", "0"}, {"Content-Type", "<absent>"}}},
      {"configured User-Agent replaces the default",
       HeaderMap{{"user-agent", "hooks/2"}},
       "{}",
       {{"User-Agent", "hooks/2"}}},
      {"configured Authorization wins over the URL's user",
       HeaderMap{{"authorization", "Bearer t"}},
       "{}",
       {{"Authorization", "Bearer t"}}},
      {"configured Accept-Encoding is sent as it is",
       HeaderMap{{"accept-encoding", "br"}},
       "{}",
       {{"Accept-Encoding", "br"}}},
      {"configured Range turns off gzip",
       HeaderMap{{"range", "bytes=0-1"}},
       "{}",
       {{"Accept-Encoding", "<absent>"}, {"Range", "bytes=0-1"}}},
      {"configured Expect is sent and answered",
       HeaderMap{{"expect", "100-continue"}},
       "{}",
       {{"Expect", "100-continue"}}},
      {"configured Accept is sent", HeaderMap{{"accept", "*/*"}}, "{}", {{"Accept", "*/*"}}},
      {"blank values are sent empty",
       HeaderMap{{"x-blank", " \t "}, {"x-empty", ""}},
       "{}",
       {{"X-Blank", ""}, {"X-Empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server(Respond("HTTP/1.1 204 No Content\r\n\r\n"));
    DeliveryClient client(TestOptions());
    const std::string endpoint = "http://u:p@127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(Text(DeliverMessage(client, Job(endpoint, 204, c.body, c.headers))), "<none>");
    const std::vector<HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(requests[0].Header(name).value_or("<absent>"), value) << name;
      EXPECT_LE(requests[0].HeaderCount(name), 1u) << name;
    }
  }
}

TEST(DeliveryRequestTest, KeysDifferingInCaseBecomeOneHeader) {
  LocalHttpServer server(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  DeliveryClient client(TestOptions());
  const HeaderMap headers = {{"x-token", "lower"}, {"X-TOKEN", "upper"}};
  ASSERT_EQ(Text(DeliverMessage(client, Job(server.Url(), 200, "{}", headers))), "<none>");
  const HttpRequest r = server.Requests().at(0);
  EXPECT_EQ(r.HeaderCount("X-Token"), 1u);
  const std::string value = r.Header("X-Token").value_or("");
  EXPECT_TRUE(value == "lower" || value == "upper") << value;
}

TEST(DeliveryRequestTest, InvalidHeadersFailBeforeAnythingIsSent) {
  LocalHttpServer server(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  DeliveryClient client(TestOptions());
  const std::string quoted = "\"" + server.Url() + "\"";
  const struct {
    HeaderMap headers;
    std::string error;
  } cases[] = {
      {{{"bad name", "v"}},
       "Failed to do request: Post " + quoted + ": invalid header field name \"bad name\""},
      {{{"x:y", "v"}},
       "Failed to do request: Post " + quoted + ": invalid header field name \"x:y\""},
      {{{"x-token", "secret\r\nX-Injected: 1"}},
       "Failed to do request: Post " + quoted + ": invalid header field value for \"X-Token\""},
      {{{"host", "a\nb"}},
       "Failed to do request: Post " + quoted + ": invalid header field value for \"Host\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(DeliverMessage(client, Job(server.Url(), 200, "{}", c.headers))), c.error);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// ---------------------------------------------------------------------------------------
// Status check and response dump

TEST(DeliveryResponseTest, MatchingStatusSucceedsWithoutReadingTheBody) {
  // The body is announced but never comes: success must not wait for it.
  LocalHttpServer big([](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    conn.WaitUntilClosed();
  });
  LocalHttpServer chunked_stall([](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    conn.WaitUntilClosed();
  });
  DeliveryClientOptions options = TestOptions();
  options.limits.timeout = 30s;  // success must come from the release, not the time limit
  DeliveryClient client(options);
  EXPECT_EQ(Text(DeliverMessage(client, Job(big.Url(), 200))), "<none>");
  EXPECT_EQ(Text(DeliverMessage(client, Job(chunked_stall.Url(), 200))), "<none>");
}

TEST(DeliveryResponseTest, UnexpectedStatusDumpsTheResponse) {
  const std::string gzipped = Gzip("decoded error page");
  // zlib-wrapped deflate of "deflated page".
  const std::string kDeflated(
      "\x78\x9c\x4b\x49\x4d\xcb\x49\x2c\x49\x4d\x51\x28\x48\x4c\x4f\x05\x00\x23\x51\x04\xf7", 21);
  const struct {
    const char* name;
    std::string raw;  // the endpoint's whole answer; the connection closes after it
    int64_t expect;
    std::string error;
  } cases[] = {
      {"201 over HTTP/1.1 to a target expecting 200",
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok", 200,
       "Unexpected code: 201, expected code: 200, Response: \nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"},
      {"ExpectCode 0 never succeeds", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0,
       "Unexpected code: 200, expected code: 0, Response: \nHTTP/1.1 200 OK\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"reason phrase as sent",
       "HTTP/1.1 500 Database Down\r\nx-b: 2\r\nX-A: 1\r\nContent-Length: 1\r\n\r\n!", 200,
       "Unexpected code: 500, expected code: 200, Response: \nHTTP/1.1 500 Database Down\r\n"
       "Content-Length: 1\r\nX-A: 1\r\nX-B: 2\r\n\r\n!"},
      {"no reason phrase", "HTTP/1.1 418\r\nContent-Length: 0\r\n\r\n", 200,
       "Unexpected code: 418, expected code: 200, Response: \nHTTP/1.1 418 I'm a teapot\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"chunked with trailer",
       "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
       200,
       "Unexpected code: 502, expected code: 200, Response: \nHTTP/1.1 502 Bad Gateway\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"},
      {"body until close", "HTTP/1.1 503 Service Unavailable\r\nServer: t\r\n\r\nlater", 200,
       "Unexpected code: 503, expected code: 200, Response: \nHTTP/1.1 503 Service "
       "Unavailable\r\nConnection: close\r\nServer: t\r\n\r\nlater"},
      {"endpoint closes",
       "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nRetry-After: 5\r\n"
       "Content-Length: 4\r\n\r\nslow",
       200,
       "Unexpected code: 429, expected code: 200, Response: \nHTTP/1.1 429 Too Many "
       "Requests\r\nConnection: close\r\nContent-Length: 4\r\nRetry-After: 5\r\n\r\nslow"},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", 200,
       "Unexpected code: 404, expected code: 200, Response: \nHTTP/1.0 404 Not Found\r\n"
       "Connection: close\r\nContent-Length: 3\r\n\r\nnop"},
      {"gzip body shown decoded",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\nVary: Accept-Encoding\r\n\r\n" + gzipped,
       200,
       "Unexpected code: 500, expected code: 200, Response: \nHTTP/1.1 500 Internal Server "
       "Error\r\nVary: Accept-Encoding\r\n\r\ndecoded error page"},
      {"mismatching interim answers are skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 400 Bad Request\r\n"
       "Content-Length: 0\r\n\r\n",
       200,
       "Unexpected code: 400, expected code: 200, Response: \nHTTP/1.1 400 Bad Request\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"body cut off mid-way gives an empty dump",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nonly this", 200,
       "Unexpected code: 500, expected code: 200, Response: \n"},
      // Only gzip is asked for and decoded; any other coding is shown as received.
      {"brotli body shown as received",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: br\r\nContent-Length: 6\r\n"
       "\r\n\x0b\x02\x80hi\x03",
       200,
       "Unexpected code: 500, expected code: 200, Response: \nHTTP/1.1 500 Internal Server "
       "Error\r\nContent-Length: 6\r\nContent-Encoding: br\r\n\r\n\x0b\x02\x80hi\x03"},
      {"deflate body shown as received with its header",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: deflate\r\nContent-Length: 21\r\n"
       "\r\n" +
           kDeflated,
       200,
       "Unexpected code: 500, expected code: 200, Response: \nHTTP/1.1 500 Internal Server "
       "Error\r\nContent-Length: 21\r\nContent-Encoding: deflate\r\n\r\n" +
           kDeflated},
      {"broken gzip gives an empty dump",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n"
       "\r\nnot gzip!",
       200, "Unexpected code: 500, expected code: 200, Response: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
      conn.Write(c.raw);
      conn.Close();
    });
    DeliveryClient client(TestOptions());
    EXPECT_EQ(Text(DeliverMessage(client, Job(server.Url(), c.expect))), c.error);
  }
}

TEST(DeliveryResponseTest, ConfiguredAcceptEncodingGetsTheRawBody) {
  const std::string gzipped = Gzip("raw");
  LocalHttpServer server(
      Respond("HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: "
              "gzip\r\nContent-Length: " +
              std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped));
  DeliveryClient client(TestOptions());
  const Error error =
      DeliverMessage(client, Job(server.Url(), 200, "{}", HeaderMap{{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(Text(error),
            "Unexpected code: 500, expected code: 200, Response: \nHTTP/1.1 500 "
            "Internal Server Error\r\nContent-Length: " +
                std::to_string(gzipped.size()) + "\r\nContent-Encoding: gzip\r\n\r\n" + gzipped);
}

TEST(DeliveryResponseTest, HugeAndCompressedBodiesAreCapped) {
  // 16 MiB of zeros compress to about 16 KiB: a bomb for anyone who decodes it whole.
  const std::string bomb = Gzip(std::string(16 << 20, '\0'));
  LocalHttpServer bomb_server([&](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(bomb.size()) + "\r\n\r\n");
    conn.Write(bomb);
  });
  LocalHttpServer endless([](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    while (conn.Write(chunk)) {
    }
  });
  DeliveryClientOptions options = TestOptions();
  options.limits.timeout = 30s;  // the cap, not the time limit, must end these
  DeliveryClient client(options);

  const std::string prefix = "Unexpected code: 500, expected code: 200, Response: \n";
  const std::string bomb_error = Text(DeliverMessage(client, Job(bomb_server.Url(), 200)));
  const std::string cut = "[body cut after " + std::to_string(kMaxDumpBodyBytes) + " bytes]\r\n";
  EXPECT_EQ(bomb_error, prefix + "HTTP/1.1 500 Internal Server Error\r\n\r\n" +
                            std::string(kMaxDumpBodyBytes, '\0') + "\r\n" + cut);

  const std::string endless_error = Text(DeliverMessage(client, Job(endless.Url(), 200)));
  const std::string head =
      prefix + "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n";
  ASSERT_EQ(endless_error.substr(0, head.size()), head);
  EXPECT_EQ(endless_error.size(), head.size() + kMaxDumpBodyBytes + 2 + cut.size());
  EXPECT_TRUE(endless_error.ends_with("\r\n" + cut));

  // A body of known length cut at the limit still states that length: the cut is marked.
  LocalHttpServer long_body([](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n" +
               std::string(100000, 'y'));
  });
  EXPECT_EQ(Text(DeliverMessage(client, Job(long_body.Url(), 200))),
            prefix + "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n" +
                std::string(kMaxDumpBodyBytes, 'y') + "\r\n" + cut);
}

// ---------------------------------------------------------------------------------------
// Failures, time limits and bounds

TEST(DeliveryFailureTest, ErrorTexts) {
  // A port bound without listening refuses connections and stays ours during the test.
  const UniqueFd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(reserved.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  IgnoreResult(::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&address), &size));
  const int dead_port = ntohs(address.sin_port);
  DeliveryClient client(TestOptions());
  const struct {
    std::string endpoint;
    std::string error_prefix;
  } cases[] = {
      {"http://user:secret@[::1",
       "Failed to create request: parse \"http://user:***@[::1\": "
       "Bad IPv6 address"},
      {"http://h/ok%zz",
       "Failed to create request: parse \"http://h/ok%zz\": invalid URL escape "
       "\"%zz\""},
      // Valid URLs that cannot be reached fail when sent, not when built.
      {"http://", "Failed to do request: Post \"http://\": no Host in request URL"},
      {"http://user:secret@127.0.0.1:99999/x",
       "Failed to do request: Post \"http://user:***@127.0.0.1:99999/x\": dial tcp: address "
       "99999: invalid port"},
      {"", "Failed to do request: Post \"\": unsupported protocol scheme \"\""},
      {"ftp://user:secret@files/x",
       "Failed to do request: Post \"ftp://user:***@files/x\": unsupported protocol scheme "
       "\"ftp\""},
      {"127.0.0.1/hook",
       "Failed to do request: Post \"127.0.0.1/hook\": unsupported protocol "
       "scheme \"\""},
      {"http://user:secret@127.0.0.1:" + std::to_string(dead_port) + "/x",
       "Failed to do request: Post \"http://user:***@127.0.0.1:" + std::to_string(dead_port) +
           "/x\": Failed to connect to 127.0.0.1 port " + std::to_string(dead_port)},
  };
  for (const auto& c : cases) {
    const std::string error = Text(DeliverMessage(client, Job(c.endpoint, 200)));
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

TEST(DeliveryFailureTest, StallsEndWithinTheTimeLimit) {
  const std::string timeout_suffix = " (Client.Timeout exceeded while awaiting headers)";
  LocalHttpServer no_answer(
      [](const HttpRequest&, HttpConnection& conn) { conn.WaitUntilClosed(); });
  LocalHttpServer stalled_body([](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nab");
    conn.WaitUntilClosed();
  });
  LocalHttpServer redirect_to_stall([&](const HttpRequest&, HttpConnection& conn) {
    conn.Write("HTTP/1.1 302 Found\r\nLocation: " + no_answer.Url("/late") +
               "\r\nContent-Length: 0\r\n\r\n");
  });
  DeliveryClientOptions options = TestOptions();
  options.limits.timeout = 1s;
  DeliveryClient client(options);

  const std::string no_answer_error = Text(DeliverMessage(client, Job(no_answer.Url(), 200)));
  const std::string head = "Failed to do request: Post \"" + no_answer.Url() + "\": ";
  EXPECT_EQ(no_answer_error.substr(0, head.size()), head) << no_answer_error;
  EXPECT_TRUE(no_answer_error.ends_with(timeout_suffix)) << no_answer_error;

  EXPECT_EQ(Text(DeliverMessage(client, Job(stalled_body.Url(), 200))),
            "Unexpected code: 500, expected code: 200, Response: \n");

  const std::string redirect_error =
      Text(DeliverMessage(client, Job(redirect_to_stall.Url(), 200)));
  const std::string redirect_head =
      "Failed to do request: Post \"" + no_answer.Url("/late") + "\": ";
  EXPECT_EQ(redirect_error.substr(0, redirect_head.size()), redirect_head) << redirect_error;
  EXPECT_TRUE(redirect_error.ends_with(timeout_suffix)) << redirect_error;
}

// The limit covers the whole attempt, not each request of it: a first hop that answers its
// redirect late leaves the next hop only what remains. A per-hop limit would end this attempt
// no earlier than 1.8 limits in (the late answer plus a full limit for the stall).
TEST(DeliveryFailureTest, RedirectsShareTheAttemptsLimit) {
  constexpr std::chrono::milliseconds kLimit = 1500ms;
  LocalHttpServer stall([](const HttpRequest&, HttpConnection& conn) { conn.WaitUntilClosed(); });
  LocalHttpServer late_redirect([&](const HttpRequest&, HttpConnection& conn) {
    std::this_thread::sleep_for(kLimit * 8 / 10);
    conn.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + stall.Url("/next") +
               "\r\nContent-Length: 0\r\n\r\n");
  });
  DeliveryClientOptions options = TestOptions();
  options.limits.timeout = kLimit;
  DeliveryClient client(options);

  const auto start = std::chrono::steady_clock::now();
  const std::string error = Text(DeliverMessage(client, Job(late_redirect.Url("/first"), 200)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The stalled second hop is what the limit cut.
  const std::string head = "Failed to do request: Post \"" + stall.Url("/next") + "\": ";
  EXPECT_EQ(error.substr(0, head.size()), head) << error;
  EXPECT_TRUE(error.ends_with(" (Client.Timeout exceeded while awaiting headers)")) << error;
  EXPECT_EQ(stall.Requests().size(), 1u);
  // Below 1.7 limits: a wide margin over scheduling delays, and still short of 1.8.
  EXPECT_LT(elapsed, kLimit * 17 / 10);
}

TEST(DeliveryFailureTest, ProxiesAreChosenByTheClientAlone) {
  // libcurl would use these by itself for 127.0.0.1; the client must not.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  LocalHttpServer endpoint(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  LocalHttpServer proxy(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));

  DeliveryClient direct(TestOptions());
  EXPECT_EQ(Text(DeliverMessage(direct, Job(endpoint.Url("/a"), 200))), "<none>");

  DeliveryClientOptions options = TestOptions();
  options.proxy = ProxySettings{proxy.Url(""), "", ""};
  DeliveryClient proxied(options);
  // Loopback endpoints never go through the proxy.
  EXPECT_EQ(Text(DeliverMessage(proxied, Job(endpoint.Url("/b"), 200))), "<none>");
  // Other hosts do: the proxy gets the absolute URL and resolves the name itself.
  EXPECT_EQ(Text(DeliverMessage(proxied, Job("http://hooks.example:8080/c?d=1", 200, "body"))),
            "<none>");

  ASSERT_EQ(endpoint.Requests().size(), 2u);
  const std::vector<HttpRequest> via_proxy = proxy.Requests();
  ASSERT_EQ(via_proxy.size(), 1u);
  EXPECT_EQ(via_proxy[0].target, "http://hooks.example:8080/c?d=1");
  EXPECT_EQ(via_proxy[0].Header("Host"), "hooks.example:8080");
  EXPECT_EQ(via_proxy[0].body, "body");
}

TEST(DeliveryClientTest, ReusesIdleConnectionsWithinLimits) {
  LocalHttpServer server([](const HttpRequest&, HttpConnection& conn) {
    std::this_thread::sleep_for(20ms);  // lets concurrent requests overlap
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  DeliveryClientOptions options = TestOptions();
  options.limits.idle_timeout = 300ms;
  DeliveryClient client(options);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Text(DeliverMessage(client, Job(server.Url(), 200))), "<none>");
  }
  EXPECT_EQ(server.Connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (DeliverMessage(client, Job(server.Url(), 200))) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(client.IdleConnections(), kMaxIdleConnectionsPerHost);

  // Idle connections are closed after idle_timeout.
  for (int i = 0; i < 200 && client.IdleConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// The plugin's attempts go through the client they were built with: one whose proxy is a
// local server sends other hosts' jobs there.
TEST(DeliveryClientTest, DeliveriesPostThroughTheirClient) {
  LocalHttpServer server([](const HttpRequest& r, HttpConnection& conn) {
    conn.Write(r.target == "/ok" ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                 : "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n");
  });
  LocalHttpServer proxy(Respond("HTTP/1.1 204 No Content\r\n\r\n"));
  DeliveryClientOptions options = TestOptions();
  options.proxy = ProxySettings{proxy.Url(""), "", ""};
  const Deliveries webhook({}, std::make_shared<DeliveryClient>(options),
                           std::make_shared<const DayLog>(RealEnv()));
  EXPECT_EQ(Text(webhook.Deliver(Job(server.Url("/ok"), 200))), "<none>");
  EXPECT_EQ(Text(webhook.Deliver(Job(server.Url("/gone"), 200))),
            "Unexpected code: 410, expected code: 200, Response: \nHTTP/1.1 410 Gone\r\n"
            "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].body, "{}");
  EXPECT_EQ(Text(webhook.Deliver(Job("http://hooks.example:8080/p", 204))), "<none>");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://hooks.example:8080/p");
}

// ---------------------------------------------------------------------------------------
// Address guard: 127.0.0.1 stands for the sender's own network, 127.0.0.2 for a network the
// operator allows.

TEST(DeliveryGuardTest, ChecksTheAddressEachConnectionUses) {
  LocalHttpServer blocked(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  LocalHttpServer allowed(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), {}, "127.0.0.2");
  // A proxy on each network; the endpoints they are asked for are outside ones.
  LocalHttpServer blocked_proxy(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  LocalHttpServer allowed_proxy(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), {},
                                "127.0.0.2");
  const std::string blocked_port = std::to_string(blocked.port());
  const std::string allowed_port = std::to_string(allowed.port());
  const std::optional<AddressGuard> guard = AddressGuard({*IpNetwork::Parse("127.0.0.2/32")});
  const std::string refused = " is not allowed (delivery.blockPrivateNetworks)";
  const struct {
    const char* name;
    std::optional<AddressGuard> guard;
    std::string endpoint;
    std::vector<std::string> resolve;  // how the client resolves names, instead of a lookup
    std::string proxy;
    std::string error;    // "<none>" when delivered
    std::string reached;  // the one server that got the request, if any
  } cases[] = {
      {"no guard: loopback is delivered to",
       std::nullopt,
       blocked.Url("/a"),
       {},
       "",
       "<none>",
       "blocked"},
      {"blocked address",
       guard,
       blocked.Url("/a"),
       {},
       "",
       "Failed to do request: Post \"" + blocked.Url("/a") + "\": address 127.0.0.1" + refused,
       ""},
      {"allowed network", guard, allowed.Url("/a"), {}, "", "<none>", "allowed"},
      {"IPv4-mapped blocked address",
       guard,
       "http://[::ffff:127.0.0.1]:" + blocked_port + "/a",
       {},
       "",
       "Failed to do request: Post \"http://[::ffff:127.0.0.1]:" + blocked_port +
           "/a\": address ::ffff:127.0.0.1" + refused,
       ""},
      {"IPv4-mapped allowed address",
       guard,
       "http://[::ffff:127.0.0.2]:" + allowed_port + "/a",
       {},
       "",
       "<none>",
       "allowed"},
      {"IPv6 loopback",
       guard,
       "http://[::1]:" + blocked_port + "/a",
       {},
       "",
       "Failed to do request: Post \"http://[::1]:" + blocked_port + "/a\": address ::1" + refused,
       ""},
      {"metadata service, refused before any packet",
       guard,
       "http://169.254.169.254/latest/meta-data/",
       {},
       "",
       "Failed to do request: Post \"http://169.254.169.254/latest/meta-data/\": address "
       "169.254.169.254" +
           refused,
       ""},
      // The decision follows the address libcurl connects to, not a lookup of our own: the
      // same name is refused or delivered as its answer changes.
      {"name answering a blocked address",
       guard,
       "http://hook.test:" + blocked_port + "/a",
       {"hook.test:" + blocked_port + ":127.0.0.1"},
       "",
       "Failed to do request: Post \"http://hook.test:" + blocked_port + "/a\": address 127.0.0.1" +
           refused,
       ""},
      {"same name answering an allowed address",
       guard,
       "http://hook.test:" + allowed_port + "/a",
       {"hook.test:" + allowed_port + ":127.0.0.2"},
       "",
       "<none>",
       "allowed"},
      {"name with a blocked and an allowed address",
       guard,
       "http://two.test:" + allowed_port + "/a",
       {"two.test:" + allowed_port + ":127.0.0.1,127.0.0.2"},
       "",
       "<none>",
       "allowed"},
      {"name with two blocked addresses",
       guard,
       "http://two.test:" + blocked_port + "/a",
       {"two.test:" + blocked_port + ":127.0.0.3,127.0.0.1"},
       "",
       "Failed to do request: Post \"http://two.test:" + blocked_port + "/a\": address 127.0.0.3" +
           refused,
       ""},
      // The proxy is what the connection reaches, so its address is the one checked.
      {"proxy on a blocked address",
       guard,
       "http://hooks.example/a",
       {},
       blocked_proxy.Url(""),
       "Failed to do request: Post \"http://hooks.example/a\": address 127.0.0.1" + refused,
       ""},
      {"proxy on an allowed network",
       guard,
       "http://hooks.example/a",
       {},
       allowed_proxy.Url(""),
       "<none>",
       "allowed proxy"},
  };
  const std::pair<const char*, const LocalHttpServer*> servers[] = {
      {"blocked", &blocked},
      {"allowed", &allowed},
      {"blocked proxy", &blocked_proxy},
      {"allowed proxy", &allowed_proxy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> before;
    for (const auto& [name, server] : servers) before.push_back(server->Requests().size());
    DeliveryClientOptions options = TestOptions();
    options.address_guard = c.guard;
    options.resolve = c.resolve;
    options.proxy = ProxySettings{c.proxy, "", ""};
    DeliveryClient client(options);
    EXPECT_EQ(Text(DeliverMessage(client, Job(c.endpoint, 200))), c.error);
    for (size_t i = 0; i < std::size(servers); ++i) {
      EXPECT_EQ(servers[i].second->Requests().size() - before[i], c.reached == servers[i].first)
          << servers[i].first;
    }
  }

  // localhost, looked up by the system: 127.0.0.1, and ::1 too where the hosts file lists it
  // (either may come first).
  DeliveryClientOptions options = TestOptions();
  options.address_guard = guard;
  DeliveryClient client(options);
  const std::string localhost = "http://localhost:" + blocked_port + "/a";
  const std::string error = Text(DeliverMessage(client, Job(localhost, 200)));
  const std::string head = "Failed to do request: Post \"" + localhost + "\": address ";
  EXPECT_TRUE(error == head + "127.0.0.1" + refused || error == head + "::1" + refused) << error;
  EXPECT_EQ(blocked.Requests().size(), 1u);  // the unguarded case's request alone
}

// A refused address is one the connection skips, not the attempt's failure: when a name also
// has an allowed address and that one fails for a reason of its own, the reason is that
// failure, whichever of the two the connection tries first.
TEST(DeliveryGuardTest, AnAllowedAddressReportsItsOwnFailure) {
  // A port on the allowed address, bound without listening: it refuses connections and stays
  // ours during the test.
  const UniqueFd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr), 1);
  ASSERT_EQ(::bind(reserved.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string endpoint = "http://two.test:" + port + "/a";
  DeliveryClientOptions options = TestOptions();
  options.address_guard = AddressGuard({*IpNetwork::Parse("127.0.0.2/32")});
  for (const char* addresses : {"127.0.0.1,127.0.0.2", "127.0.0.2,127.0.0.1"}) {
    SCOPED_TRACE(addresses);
    options.resolve = {"two.test:" + port + ":" + addresses};
    DeliveryClient client(options);
    const std::string error = Text(DeliverMessage(client, Job(endpoint, 200)));
    const std::string head = "Failed to do request: Post \"" + endpoint +
                             "\": Failed to connect to two.test port " + port;
    EXPECT_EQ(error.substr(0, head.size()), head) << error;
    EXPECT_EQ(error.find("not allowed"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace whk
