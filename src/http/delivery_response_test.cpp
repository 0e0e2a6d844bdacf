/*
 * Compares complete dumps, byte for byte, with expected text, so header order, blank lines and
 * line endings are all checked along with the content. Make builds a response from its parts, and
 * one table pairs each response with its dump. Responses that need the decoded or truncated flag
 * are prepared before the table, since Make has no parameter for either.
 */
#include "http/delivery_response.h"

#include <gtest/gtest.h>

namespace whk {
namespace {

// The method defaults to POST, which makes a zero length appear before the other headers; rows
// that pass "GET" exercise the other placement.
DeliveryResponse Make(int major, int minor, int status, std::string reason,
                      std::vector<ResponseHeader> headers, std::string body,
                      std::string method = "POST") {
  // Fields not set below keep their defaults, so decoded and truncated are false until a test
  // changes them.
  DeliveryResponse r;
  r.version_major = major;
  r.version_minor = minor;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.request_method = std::move(method);
  // DumpResponse doesn't look at this flag, so its value has no influence on the expected text.
  r.body_read = true;
  return r;
}

TEST(DumpResponseTest, Table) {
  DeliveryResponse gzip =
      Make(1, 1, 500, "Internal Server Error",
           {{"Content-Encoding", "gzip"}, {"Content-Length", "31"}, {"Vary", "Accept-Encoding"}},
           "decoded text");
  // The stated 31 counts compressed bytes, while the stored text has 12. The dump must therefore
  // lose both Content-Length and Content-Encoding, and must not gain "Connection: close" for the
  // missing length.
  gzip.decoded = true;
  DeliveryResponse truncated_chunks =
      Make(1, 1, 500, "", {{"Transfer-Encoding", "chunked"}}, "abc");
  // The expected dump holds one chunk of size 3 and then the note, without the "0" chunk that
  // would claim the body was whole.
  truncated_chunks.truncated = true;
  // The header states 9000 but only 3 bytes are kept. Both numbers must show up in the dump: 9000
  // in Content-Length, 3 in the note.
  DeliveryResponse truncated_plain = Make(1, 1, 500, "", {{"Content-Length", "9000"}}, "abc");
  truncated_plain.truncated = true;

  // Several rows work as pairs. A 204 answering a POST gets "Content-Length: 0" and one answering
  // a GET gets none, while a 410 answering a GET has it as its last header. HTTP/1.0 shows
  // "Connection: close" unless the endpoint sent keep-alive, and HTTP/2 shows it only when the
  // length is unknown.
  const struct {
    const char* name;
    DeliveryResponse response;
    // Derived parts are spelled out too: the Trailer value "x-b, X-A" has to come back as
    // "X-A,X-B", which is canonical, sorted and joined without blanks.
    std::string dump;
  } cases[] = {
      {"length known, headers sorted",
       Make(1, 1, 201, "Created",
            {{"Date", "Mon"}, {"Content-Type", "text/plain"}, {"Content-Length", "2"}}, "ok"),
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nDate: "
       "Mon\r\n\r\nok"},
      {"reason as sent", Make(1, 1, 200, "Fine Thanks", {{"Content-Length", "0"}}, ""),
       "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 0\r\n\r\n"},
      {"standard reason when none sent", Make(1, 1, 404, "", {{"Content-Length", "1"}}, "x"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"},
      {"no standard reason", Make(1, 1, 299, "", {{"Content-Length", "1"}}, "x"),
       "HTTP/1.1 299 status code 299\r\nContent-Length: 1\r\n\r\nx"},
      {"values of one name in arrival order",
       Make(1, 1, 400, "Bad Request",
            {{"X-B", "2"}, {"Set-Cookie", "b=2"}, {"Content-Length", "0"}, {"Set-Cookie", "a=1"}},
            ""),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nSet-Cookie: b=2\r\nSet-Cookie: "
       "a=1\r\nX-B: 2\r\n\r\n"},
      {"chunked body in one chunk, trailer names",
       Make(1, 1, 500, "Oops",
            {{"Transfer-Encoding", "chunked"}, {"Trailer", "x-b, X-A"}, {"X-Id", "7"}}, "hello"),
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\nTrailer: X-A,X-B\r\nX-Id: "
       "7\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"empty chunked body", Make(1, 1, 502, "", {{"Transfer-Encoding", "chunked"}}, ""),
       "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"truncated chunked body has no last chunk and says where it was cut", truncated_chunks,
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
       "[body cut after 3 bytes]\r\n"},
      {"truncated body keeps the stated length and says where it was cut", truncated_plain,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9000\r\n\r\nabc\r\n"
       "[body cut after 3 bytes]\r\n"},
      {"unknown length closes", Make(1, 1, 500, "", {{"Server", "s"}}, "till close"),
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nServer: s\r\n\r\ntill close"},
      {"endpoint asked to close",
       Make(1, 1, 503, "", {{"Connection", "close"}, {"Content-Length", "1"}}, "x"),
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"HTTP/1.0 closes unless kept alive", Make(1, 0, 500, "", {{"Content-Length", "1"}}, "x"),
       "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"HTTP/1.0 kept alive",
       Make(1, 0, 500, "", {{"Connection", "keep-alive"}, {"Content-Length", "1"}}, "x"),
       "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 1\r\nConnection: "
       "keep-alive\r\n\r\nx"},
      {"decompressed body without its encoding and length", gzip,
       "HTTP/1.1 500 Internal Server Error\r\nVary: Accept-Encoding\r\n\r\ndecoded text"},
      {"empty body of known length answering a GET",
       Make(1, 1, 410, "", {{"Content-Length", "0"}, {"X-A", "1"}}, "", "GET"),
       "HTTP/1.1 410 Gone\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"204 answering a GET", Make(1, 1, 204, "", {{"X-A", "1"}}, "", "GET"),
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"204 answering a POST", Make(1, 1, 204, "", {{"X-A", "1"}}, ""),
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {"HTTP/2 without reason or length",
       Make(2, 0, 404, "", {{"Content-Type", "text/html"}}, "<p>"),
       "HTTP/2.0 404 Not Found\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n<p>"},
      {"HTTP/2 with length", Make(2, 0, 201, "", {{"Content-Length", "2"}}, "ok"),
       "HTTP/2.0 201 Created\r\nContent-Length: 2\r\n\r\nok"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(DumpResponse(c.response), c.dump) << c.name;
}

}  // namespace
}  // namespace whk
