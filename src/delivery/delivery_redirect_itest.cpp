// Redirects followed by a delivery attempt, against real HTTP servers on 127.0.0.1: the method
// and body of each hop, the redirect policy, and where sensitive headers may follow.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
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
// Redirects

// Answers /final with 200 and every other path as routes[path] says.
struct RedirectServer {
  // The routes move into the handler's closure, so the server owns them for as long as it runs.
  // Each value is a complete raw response, status line to body, and is written to the connection
  // unchanged.
  explicit RedirectServer(std::map<std::string, std::string> routes)
      : server([routes = std::move(routes)](const HttpRequest& r, HttpConnection& conn) {
          // The lookup uses the whole request target, query included. "/final?from=start"
          // therefore matches no route and gets the 200 with body "ok", which ends the chain.
          auto it = routes.find(r.target);
          conn.Write(it != routes.end() ? it->second
                                        : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }) {}
  LocalHttpServer server;
};

// Sends one POST per redirect status and compares the two requests the server recorded: the
// original and the one made for the Location.
TEST(DeliveryRedirectTest, MethodAndBodyPerStatus) {
  const struct {
    int status;
    const char* method;
    bool body;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  // A fresh server and client per status keep the recorded requests and the connection numbers of
  // one case apart from those of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The query in Location must arrive intact in the second request's target. The body "moved" is
    // exactly the 5 bytes that Content-Length announces, so the response is complete and its
    // connection can be used again.
    RedirectServer s({{"/start", "HTTP/1.1 " + std::to_string(c.status) +
                                     " Moved\r\nLocation: /final?from=start\r\n"
                                     "Content-Length: 5\r\n\r\nmoved"}});
    DeliveryClient client(TestOptions());
    const HeaderMap headers = {{"x-api-key", "k"}, {"content-type", "application/json"}};
    // ASSERT leaves the whole test at the first failure, so later statuses are not tried. That is
    // needed here because the lines below index into requests that exist only after a delivery
    // that followed the redirect.
    ASSERT_EQ(Text(DeliverMessage(client, Job(s.server.Url("/start"), 200, "payload", headers))),
              "<none>");
    const std::vector<HttpRequest> requests = s.server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const HttpRequest& next = requests[1];
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.target, "/final?from=start");
    EXPECT_EQ(next.body, c.body ? "payload" : "");
    // "payload" is 7 bytes. A hop turned into a GET must drop the Content-Length header
    // altogether; sending "Content-Length: 0" would fail here.
    EXPECT_EQ(next.Header("Content-Length").value_or("<absent>"), c.body ? "7" : "<absent>");
    // An ordinary custom header goes along on every status, also when the method changes to GET
    // and the body is dropped.
    EXPECT_EQ(next.Header("X-Api-Key").value_or("<absent>"), "k");
    EXPECT_EQ(next.Header("Referer").value_or("<absent>"), s.server.Url("/start"));
    // The redirect's body was short: the connection was kept for the next request.
    EXPECT_EQ(next.connection, requests[0].connection);
  }
}

// Each row pairs scripted responses with the exact error text and the number of requests sent. The
// count shows whether a redirect was followed, which the error text alone does not always tell.
TEST(DeliveryRedirectTest, PolicyTable) {
  const struct {
    const char* name;
    std::map<std::string, std::string> routes;
    // The status the job demands, compared with the last response of the chain. A row that expects
    // 302 and succeeds thus proves the redirect was treated as the final answer; when it is
    // followed to /final, the 200 found there is the mismatch.
    int64_t expect;
    std::string error;  // "<none>" for success; PORT stands for the server's port
    // 1 means the first answer ended the attempt, 2 that /final was reached. The loop row counts
    // the original request too: the tenth 302 is answered with an error instead of an eleventh
    // request.
    size_t requests;
  } cases[] = {
      {"a target cannot expect the 302 itself",
       {{"/start", "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n"}},
       302,
       "Unexpected code: 200, expected code: 302, Response: \nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       2},
      {"3xx without Location is final",
       {{"/start", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}},
       302,
       "<none>",
       1},
      {"empty Location is final",
       {{"/start", "HTTP/1.1 307 Temporary Redirect\r\nLocation: \r\nContent-Length: 0\r\n\r\n"}},
       307,
       "<none>",
       1},
      {"300 is not followed",
       {{"/start",
         "HTTP/1.1 300 Multiple Choices\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n"}},
       300,
       "<none>",
       1},
      {"redirect loop stops after 10 requests",
       {{"/start", "HTTP/1.1 302 Found\r\nLocation: /start\r\nContent-Length: 0\r\n\r\n"}},
       200,
       "Failed to do request: Post \"/start\": stopped after 10 redirects",
       10},
      {"unparsable Location",
       {{"/start", "HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n"}},
       200,
       "Failed to do request: Post \"http://127.0.0.1:PORT/start\": failed to parse Location "
       "header \"http://[::1\": Bad IPv6 address",
       1},
      {"Location to another scheme",
       {{"/start",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: ftp://files/x\r\n"
         "Content-Length: 0\r\n\r\n"}},
       200,
       "Failed to do request: Post \"ftp://files/x\": unsupported protocol scheme \"ftp\"",
       1},
      {"long redirect body is not read",
       {{"/start",
         "HTTP/1.1 308 Permanent Redirect\r\nLocation: /final\r\nContent-Length: "
         "100000\r\n\r\nxx"}},
       200,
       "<none>",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectServer s(c.routes);
    DeliveryClient client(TestOptions());
    // Works on a copy, since the table is const and the port is known only once this case's server
    // runs.
    std::string want = c.error;
    if (const size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(s.server.port()));
    }
    // In the long-body row the server announces 100000 bytes but writes only "xx", so success
    // there shows that the redirect was followed without the rest of its body.
    EXPECT_EQ(Text(DeliverMessage(client, Job(s.server.Url("/start"), c.expect))), want);
    EXPECT_EQ(s.server.Requests().size(), c.requests);
  }
}

// Each hop of a chain follows the rule of the status that led to it: 301, 302 and 303 turn
// the request into a GET without body; 307 and 308 repeat the request they answer.
TEST(DeliveryRedirectTest, ChainsApplyEachHopsRule) {
  // methods and bodies are indexed by hop: 0 is /start, 1 is /mid, 2 is /final. In the first row
  // the 302 turns the POST into an empty GET, and the 307 then repeats that GET; the original POST
  // and its body do not come back.
  const struct {
    const char* name;
    int first, second;
    const char* methods[3];
    const char* bodies[3];
  } cases[] = {
      {"307 after 302", 302, 307, {"POST", "GET", "GET"}, {"payload", "", ""}},
      {"302 after 307", 307, 302, {"POST", "POST", "GET"}, {"payload", "payload", ""}},
      {"308 after 307", 307, 308, {"POST", "POST", "POST"}, {"payload", "payload", "payload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectServer s({{"/start", "HTTP/1.1 " + std::to_string(c.first) +
                                     " Moved\r\nLocation: /mid\r\nContent-Length: 0\r\n\r\n"},
                      {"/mid", "HTTP/1.1 " + std::to_string(c.second) +
                                   " Moved\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n"}});
    DeliveryClient client(TestOptions());
    ASSERT_EQ(Text(DeliverMessage(client, Job(s.server.Url("/start"), 200, "payload"))), "<none>");
    const std::vector<HttpRequest> requests = s.server.Requests();
    // The loop and the checks after it index three requests, so a shorter chain must stop the test
    // here.
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(requests[i].method, c.methods[i]) << i;
      EXPECT_EQ(requests[i].body, c.bodies[i]) << i;
      // An empty expected body is recognised by its first character being the terminator. Such a
      // hop must carry no Content-Length, while a hop with "payload" must say 7.
      EXPECT_EQ(requests[i].Header("Content-Length").value_or("<absent>"),
                c.bodies[i][0] != '\0' ? "7" : "<absent>")
          << i;
    }
    EXPECT_EQ(requests[1].target, "/mid");
    EXPECT_EQ(requests[2].target, "/final");
    // The Referer names the hop that sent the redirect, /mid, and not the start of the chain.
    EXPECT_EQ(requests[2].Header("Referer").value_or("<absent>"), s.server.Url("/mid"));
  }
}

// Only the first host itself and names that end in "." + that host count as its
// subdomains; a name that merely ends in the same letters does not.
TEST(DeliveryRedirectTest, SensitiveHeadersFollowOnlyToSubdomains) {
  // The rows probe the edges of the host comparison: letter case and port do not matter,
  // "evilexample.com" lacks the dot before the suffix, "example.com.evil.org" has the name at the
  // wrong end, and "com" is a parent, not a subdomain.
  const struct {
    const char* location;
    bool sent;
  } cases[] = {
      {"http://api.example.com/final", true},       {"http://a.b.example.com/final", true},
      {"http://EXAMPLE.com:8080/final", true},      {"http://evilexample.com/final", false},
      {"http://example.com.evil.org/final", false}, {"http://com/final", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The server plays a proxy, so every host name reaches it; it sees absolute targets.
    LocalHttpServer proxy([&](const HttpRequest& r, HttpConnection& conn) {
      // Compares with the full URL because a proxy receives the absolute form. Only the start URL
      // is redirected, so whichever host the Location names, the second request gets the 200.
      conn.Write(r.target == "http://example.com/start"
                     ? "HTTP/1.1 307 Moved\r\nLocation: " + std::string(c.location) +
                           "\r\nContent-Length: 0\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    DeliveryClientOptions options = TestOptions();
    options.proxy = ProxySettings{proxy.Url(""), "", ""};
    DeliveryClient client(options);
    const HeaderMap headers = {{"authorization", "Bearer t"}, {"cookie", "c=1"}, {"x-id", "7"}};
    ASSERT_EQ(Text(DeliverMessage(client, Job("http://example.com/start", 200, "{}", headers))),
              "<none>");
    const std::vector<HttpRequest> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Shows that the header was sent at first, so its absence from the second request is the work
    // of the redirect.
    EXPECT_EQ(requests[0].Header("Authorization").value_or("<absent>"), "Bearer t");
    EXPECT_EQ(requests[1].Header("Authorization").value_or("<absent>"),
              c.sent ? "Bearer t" : "<absent>");
    EXPECT_EQ(requests[1].Header("Cookie").has_value(), c.sent);
    // A header that is not sensitive reaches every host, also those that are refused the
    // authorization and the cookie.
    EXPECT_EQ(requests[1].Header("X-Id").value_or("<absent>"), "7");
  }
}

TEST(DeliveryRedirectTest, SensitiveHeadersStayWithTheFirstHost) {
  // 127.0.0.1 and localhost are the same server under two host names.
  LocalHttpServer server([](const HttpRequest& r, HttpConnection& conn) {
    if (r.target.starts_with("/to-")) {
      const std::string location = r.target.substr(4);
      conn.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                 "\r\nContent-Length: 0\r\n\r\n");
    } else {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const std::string port = std::to_string(server.port());
  // The first four must stay with the first host; x-api-key is the counterexample that is expected
  // on both.
  const HeaderMap headers = {{"authorization", "Bearer t"},
                             {"cookie", "a=1"},
                             {"cookie2", "b=2"},
                             {"www-authenticate", "x"},
                             {"x-api-key", "k"}};
  const struct {
    std::string endpoint;
    bool same_host;
    std::string authorization;  // expected at the second request
  } cases[] = {
      {"http://127.0.0.1:" + port + "/to-/final", true, "Bearer t"},
      {"http://127.0.0.1:" + port + "/to-http://localhost:" + port + "/final", false, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    DeliveryClient client(TestOptions());
    // One server serves all cases and its request list keeps growing, so each case measures its
    // own two requests from the count before it.
    const size_t before = server.Requests().size();
    ASSERT_EQ(Text(DeliverMessage(client, Job(c.endpoint, 200, "{}", headers))), "<none>");
    const std::vector<HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const HttpRequest& next = requests.back();
    EXPECT_EQ(next.Header("Authorization").value_or("<absent>"), c.authorization);
    for (const char* name : {"Cookie", "Cookie2", "Www-Authenticate"}) {
      EXPECT_EQ(next.Header(name).has_value(), c.same_host) << name;
    }
    EXPECT_EQ(next.Header("X-Api-Key").value_or("<absent>"), "k");
    // Host must be rebuilt from the new URL, port included, rather than repeated from the first
    // request.
    EXPECT_EQ(next.Header("Host").value_or(""), (c.same_host ? "127.0.0.1:" : "localhost:") + port);
  }

  // Basic credentials come from each request's own URL; the Referer never shows them.
  DeliveryClient client(TestOptions());
  // Both URLs carry user information: a:b for the first request, c:d inside the Location for the
  // second. The job sets no headers, so an Authorization value can come only from the URLs.
  const std::string endpoint =
      "http://a:b@127.0.0.1:" + port + "/to-http://c:d@localhost:" + port + "/final";
  ASSERT_EQ(Text(DeliverMessage(client, Job(endpoint, 200))), "<none>");
  const std::vector<HttpRequest> requests = server.Requests();
  // The list still holds the four requests of the two cases above, so this delivery's pair is the
  // last two entries.
  const HttpRequest& first = requests[requests.size() - 2];
  const HttpRequest& second = requests.back();
  EXPECT_EQ(first.Header("Authorization"), "Basic " + Base64Encode("a:b"));
  EXPECT_EQ(second.Header("Authorization"), "Basic " + Base64Encode("c:d"));
  // The a:b@ of the first URL is gone. The c:d@ that remains is part of that URL's path, put there
  // by the "/to-" scheme of this test, and not its user information.
  EXPECT_EQ(second.Header("Referer"),
            "http://127.0.0.1:" + port + "/to-http://c:d@localhost:" + port + "/final");
}

// ---------------------------------------------------------------------------------------
// Address guard on redirects: every hop's connection is checked. The endpoint lies in an
// allowed network (127.0.0.2); 127.0.0.1 stands for the sender's own network.

TEST(DeliveryRedirectTest, GuardChecksEveryHop) {
  // Shared by all cases as the server that must not be reached; its request count has to stay the
  // same throughout.
  LocalHttpServer inside(Respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const std::string inside_port = std::to_string(inside.port());
  const struct {
    const char* name;
    std::string location;
    // Entries have the form host:port:address and give a name a fixed address, so that the row
    // with inside.test needs no DNS. The guard must then judge the address behind the name.
    std::vector<std::string> resolve;
    std::string refused_address;  // empty: delivered
    // 1 means only /start arrived before the next hop was refused; 2 means the redirect within the
    // allowed network was followed to /final.
    size_t outside_requests;
  } cases[] = {
      {"to a blocked address", inside.Url("/final"), {}, "127.0.0.1", 1},
      {"to the metadata service",
       "http://169.254.169.254/latest/meta-data/",
       {},
       "169.254.169.254",
       1},
      {"to an IPv4-mapped blocked address",
       "http://[::ffff:127.0.0.1]:" + inside_port + "/final",
       {},
       "::ffff:127.0.0.1",
       1},
      {"to a name answering a blocked address",
       "http://inside.test:" + inside_port + "/final",
       {"inside.test:" + inside_port + ":127.0.0.1"},
       "127.0.0.1",
       1},
      {"within the allowed network", "/final", {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer outside(
        [&](const HttpRequest& r, HttpConnection& conn) {
          conn.Write(r.target == "/start" ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                                                c.location + "\r\nContent-Length: 0\r\n\r\n"
                                          : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        {}, "127.0.0.2");
    const size_t inside_before = inside.Requests().size();
    DeliveryClientOptions options = TestOptions();
    options.address_guard = AddressGuard({*IpNetwork::Parse("127.0.0.2/32")});
    options.resolve = c.resolve;
    DeliveryClient client(options);
    const std::string error = Text(DeliverMessage(client, Job(outside.Url("/start"), 200)));
    if (c.refused_address.empty()) {
      EXPECT_EQ(error, "<none>");
    } else {
      const std::string hop = c.location.starts_with("/") ? outside.Url(c.location) : c.location;
      // The error names the URL of the refused hop, not the endpoint the job started with,
      // followed by the address that was refused.
      EXPECT_EQ(error, "Failed to do request: Post \"" + hop + "\": address " + c.refused_address +
                           " is not allowed (delivery.blockPrivateNetworks)");
    }
    EXPECT_EQ(outside.Requests().size(), c.outside_requests);
    // The error text alone would not show that the request was held back; the unchanged count
    // does.
    EXPECT_EQ(inside.Requests().size(), inside_before);
  }
}

}  // namespace
}  // namespace whk
