/*
 * Pins down the stored JSON text of a Message in both directions. Encoding is compared byte for
 * byte with fixed texts, then random messages are sent through EncodeMessage and DecodeMessage and
 * compared with what should come back. Decoding is driven by tables of accepted texts, values of
 * the wrong kind and syntax errors; since DecodeMessage passes on the error of ReadJson unchanged,
 * the last table covers the reader's error texts too. Describe flattens a decoded message to one
 * line for the tables, and DecodeMessageInto is called directly where the partly filled message
 * matters.
 */
#include "delivery/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "delivery/json_reader.h"

namespace whk {
namespace {

using namespace std::string_literals;

Message Example() {
  Message m;
  m.Endpoint = "e<1>&2";
  m.Headers = HeaderMap{{"B", "2"}, {"A", "1"}};
  m.ExpectCode = 200;
  m.Body = "abc";
  m.IDEvento = "17";
  return m;
}

// Needed for pieces longer than one character, since the std::string count constructor repeats a
// single char. Zero times gives an empty string.
std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Shows a message as one line in which absent and empty differ: headers=none against headers={},
// and body=none against body=[]. Values are added raw, so NUL bytes and U+FFFD take part in the
// comparison. Headers appear in map order, whatever their order in the JSON text.
std::string Describe(const Message& m) {
  std::string out = "endpoint=" + m.Endpoint + " headers=";
  if (!m.Headers) {
    out += "none";
  } else {
    out += "{";
    for (const auto& [k, v] : *m.Headers) out += k + ":" + v + ";";
    out += "}";
  }
  out += " expectcode=" + std::to_string(m.ExpectCode) + " body=";
  out += m.Body ? "[" + *m.Body + "]" : "none";
  return out + " idevento=" + m.IDEvento;
}

// ---------------------------------------------------------------------------------------
// Encoding

TEST(EncodeMessage, ProducesTheStoredFormatByteForByte) {
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  // An absent map must be written as null and, in the next message, a present but empty one as {}.
  // The decoder keeps the two apart, so swapping them would change the message on its way through
  // storage.
  Message no_headers = Example();
  no_headers.Headers.reset();
  Message empty_headers = Example();
  empty_headers.Headers = HeaderMap{};
  // Names are ordered by unsigned bytes, not alphabetically: B is 0x42 and precedes a at 0x61,
  // while the accented name starts with 0xC3 and so comes after z at 0x7A.
  Message ordered = Example();
  ordered.Headers = HeaderMap{{"b", "3"}, {"a", "2"}, {"B", "1"}, {"\xc3\xa9", "4"}, {"z", "5"}};
  Message ampersand;
  ampersand.Endpoint = "http://h/?a=1&b=2";
  ampersand.IDEvento = "x&y";
  Message invalid_utf8;
  invalid_utf8.Endpoint =
      "a\xff"
      "b\xe2\x82";
  // The s suffix keeps the final NUL, which a plain char pointer would drop. The bytes FF FE 00
  // split into the 6-bit values 63, 63, 56 and 0, giving //4A with no replacement, because a body
  // may hold any bytes.
  invalid_utf8.Body = "\xff\xfe\x00"s;
  Message empty_body;
  // An engaged but empty body is written as "", whereas an absent one is written as null.
  empty_body.Body = "";
  // The lowest int64 has no positive counterpart, so code that wrote a minus sign and then the
  // negated value would overflow here.
  empty_body.ExpectCode = std::numeric_limits<int64_t>::min();
  Message escapes;
  escapes.Headers = HeaderMap{{"K\"\\", "v\n\t\x01"}};
  escapes.ExpectCode = -1;
  escapes.IDEvento = "\xe2\x80\xa8/\x7f";

  // Adjacent literals join into one expected text. Raw strings carry most of it; ordinary literals
  // take over where a byte has to be given as a \x escape.
  const Case cases[] = {
      {"example", Example(),
       R"({"endpoint":"e\u003c1\u003e\u00262","headers":{"A":"1","B":"2"},"expectcode":200,)"
       R"("body":"YWJj","idevento":"17"})"},
      {"no headers", no_headers,
       R"({"endpoint":"e\u003c1\u003e\u00262","headers":null,"expectcode":200,)"
       R"("body":"YWJj","idevento":"17"})"},
      {"empty headers", empty_headers,
       R"({"endpoint":"e\u003c1\u003e\u00262","headers":{},"expectcode":200,)"
       R"("body":"YWJj","idevento":"17"})"},
      {"byte order of header names", ordered,
       R"({"endpoint":"e\u003c1\u003e\u00262","headers":{"B":"1","a":"2","b":"3","z":"5",)"
       "\"\xc3\xa9\":\"4\"},\"expectcode\":200,\"body\":\"YWJj\",\"idevento\":\"17\"}"},
      {"zero message with ampersands", ampersand,
       R"({"endpoint":"http://h/?a=1\u0026b=2","headers":null,"expectcode":0,"body":null,)"
       R"("idevento":"x\u0026y"})"},
      {"invalid UTF-8 in text, any bytes in body", invalid_utf8,
       R"({"endpoint":"a\ufffdb\ufffd\ufffd","headers":null,"expectcode":0,"body":"//4A",)"
       R"("idevento":""})"},
      {"present empty body, lowest code", empty_body,
       R"({"endpoint":"","headers":null,"expectcode":-9223372036854775808,"body":"",)"
       R"("idevento":""})"},
      {"escapes in headers and id", escapes,
       R"({"endpoint":"","headers":{"K\"\\":"v\n\t\u0001"},"expectcode":-1,"body":null,)"
       "\"idevento\":\"\\u2028/\x7f\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeMessage(c.message), c.expected) << c.name;
}

// Random messages built from the bytes that matter to the format survive a round trip; text
// fields come back with invalid UTF-8 replaced, bodies come back exactly.
TEST(EncodeMessage, RoundTripsThroughDecode) {
  // Mixes JSON syntax, control bytes, valid multi-byte characters and three invalid pieces: FF, a
  // lone C3 and the encoded surrogate ED A0 80. No piece begins with a continuation byte, so the
  // lone C3 stays invalid whatever piece follows it.
  static const std::vector<std::string> kPieces = {
      "a",
      "Z",
      " ",
      "\"",
      "\\",
      "/",
      "<",
      ">",
      "&",
      "\n",
      "\r",
      "\t",
      "\b",
      "\x01",
      "\x1f",
      "\x7f",
      "\0"s,
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xef\xbb\xbf",
      "=",
      "+",
  };
  // The fixed seed gives the same messages on each run, so a failing round can be reproduced. The
  // generator is shared by the whole loop: adding or removing one draw changes the messages that
  // follow it.
  std::mt19937_64 random(20240611);
  const auto text = [&] {
    std::string out;
    // Between 0 and 11 pieces, so empty endpoints, ids, header names and header values can occur
    // as well.
    const size_t n = random() % 12;
    for (size_t i = 0; i < n; ++i) out += kPieces[random() % kPieces.size()];
    return out;
  };
  const auto bytes = [&] {
    // Lengths run from 0 to 39 and so include all three remainders modulo 3, which need zero, one
    // or two padding characters. The cast below keeps the low byte of each draw, so any byte value
    // can turn up.
    std::string out(random() % 40, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    Message m;
    m.Endpoint = text();
    m.IDEvento = text();
    // Cycles through four kinds of code, so each gets 125 of the 500 rounds: any 64-bit pattern,
    // negative ones included, the two int64 limits, and small values from 0 to 599. Purely random
    // draws would hardly ever hit the limits.
    switch (round % 4) {
      case 0:
        m.ExpectCode = static_cast<int64_t>(random());
        break;
      case 1:
        m.ExpectCode = std::numeric_limits<int64_t>::min();
        break;
      case 2:
        m.ExpectCode = std::numeric_limits<int64_t>::max();
        break;
      default:
        m.ExpectCode = static_cast<int64_t>(random() % 600);
    }
    if (random() % 4 != 0) {
      // Makes the map present even when the count drawn next is 0, so the round trip meets empty
      // headers as well as absent ones.
      m.Headers.emplace();
      const size_t n = random() % 5;
      // The right side of an assignment is evaluated first, so the value is drawn before the name.
      // Two equal names share one entry, which can leave fewer than n headers.
      for (size_t i = 0; i < n; ++i) (*m.Headers)[text()] = text();
    }
    if (random() % 4 != 0) m.Body = bytes();

    // The copy already holds the code and the body, which must come back unchanged. The text
    // fields are then replaced by their valid UTF-8 form, since invalid bytes do not survive
    // encoding.
    Message expected = m;
    expected.Endpoint = ToValidUtf8(m.Endpoint);
    expected.IDEvento = ToValidUtf8(m.IDEvento);
    if (m.Headers) {
      // Swaps the copied map for an empty one; otherwise the raw names would remain next to their
      // replaced forms.
      expected.Headers.emplace();
      // Different names can become equal here: C3 and FF both turn into U+FFFD. This loop and the
      // encoder both visit the raw names in map order, and both here and in the decoder a later
      // value overwrites an earlier one, so the value stored under FF wins on both sides.
      for (const auto& [k, v] : *m.Headers) (*expected.Headers)[ToValidUtf8(k)] = ToValidUtf8(v);
    }
    const std::string json = EncodeMessage(m);
    Result<Message> decoded = DecodeMessage(json);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds a
    // message only on success.
    ASSERT_TRUE(decoded.ok()) << json << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, expected) << json;
    // Compared with the encoding of expected and not with json, which may differ: replacement can
    // merge two names or reorder them. The name C3 sorts before C3 A9, but as U+FFFD, bytes EF BF
    // BD, it sorts after it.
    EXPECT_EQ(EncodeMessage(*decoded), EncodeMessage(expected));
  }
}

// ---------------------------------------------------------------------------------------
// Decoding: accepted texts

TEST(DecodeMessage, ReadsMembersByKey) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;  // Describe() of the decoded message
  };
  // A skipped member nested 100000 arrays deep, which one call per level could turn into a stack
  // overflow. The filler merely counts open brackets, and the idevento behind them is read only if
  // that count is back at exactly zero.
  const std::string deep_ignored =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"idevento":"7"})";
  const Case cases[] = {
      {"example",
       R"({"endpoint":"e\u003c1\u003e\u00262","headers":{"A":"1","B":"2"},"expectcode":200,)"
       R"("body":"YWJj","idevento":"17"})",
       "endpoint=e<1>&2 headers={A:1;B:2;} expectcode=200 body=[abc] idevento=17"},
      {"empty object", "{}", "endpoint= headers=none expectcode=0 body=none idevento="},
      {"keys in other letter case",
       R"({"Endpoint":"e","Headers":{"X":"1"},"ExpectCode":201,"Body":"YWJj","IDEvento":"9"})",
       "endpoint=e headers={X:1;} expectcode=201 body=[abc] idevento=9"},
      {"upper-case keys", R"({"ENDPOINT":"e","EXPECTCODE":-5,"iDeVeNtO":"1"})",
       "endpoint=e headers=none expectcode=-5 body=none idevento=1"},
      {"long s folds onto s", R"({"header\u017f":{}})",
       "endpoint= headers={} expectcode=0 body=none idevento="},
      {"dotless i does not fold onto i", "{\"endpo\xc4\xb1nt\":\"x\"}",
       "endpoint= headers=none expectcode=0 body=none idevento="},
      {"escaped key", R"({"\u0065ndpoint":"x"})",
       "endpoint=x headers=none expectcode=0 body=none idevento="},
      {"extra members are skipped",
       R"({"retries":3,"x":{"a":[1,{"b":null},"s",true,1e999]},"endpoint":"e","y":null})",
       "endpoint=e headers=none expectcode=0 body=none idevento="},
      {"later duplicate wins", R"({"endpoint":"a","expectcode":1,"Endpoint":"b","expectcode":2})",
       "endpoint=b headers=none expectcode=2 body=none idevento="},
      {"two headers objects merge", R"({"headers":{"A":"1","B":"2"},"headers":{"B":"3","C":"4"}})",
       "endpoint= headers={A:1;B:3;C:4;} expectcode=0 body=none idevento="},
      {"null resets headers and body",
       R"({"headers":{"A":"1"},"body":"YWJj","headers":null,"body":null})",
       "endpoint= headers=none expectcode=0 body=none idevento="},
      {"null keeps texts and code", R"({"endpoint":"e","endpoint":null,"expectcode":null})",
       "endpoint=e headers=none expectcode=0 body=none idevento="},
      {"null header value is empty", R"({"headers":{"A":"1","A":null,"B":null}})",
       "endpoint= headers={A:;B:;} expectcode=0 body=none idevento="},
      {"present empty body", R"({"body":""})",
       "endpoint= headers=none expectcode=0 body=[] idevento="},
      {"line breaks inside base64", R"({"body":"YW\r\nJj\n"})",
       "endpoint= headers=none expectcode=0 body=[abc] idevento="},
      {"whitespace around and between", " \t\r\n{ \"idevento\" :\n\"1\" , \"expectcode\" : 7 }\r\n",
       "endpoint= headers=none expectcode=7 body=none idevento=1"},
      {"string escapes", R"({"endpoint":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"})",
       "endpoint=\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80 headers=none expectcode=0 body=none "
       "idevento="},
      {"unpaired surrogates become U+FFFD",
       R"({"endpoint":"\ud800|\udc00|\ud800\u0041|\ud800\ud800\udc00"})",
       "endpoint=\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"
       "A|\xef\xbf\xbd\xf0\x90\x80\x80 "
       "headers=none expectcode=0 body=none idevento="},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"endpoint\":\"a\xff\xc3z\",\"headers\":{\"\xfe\":\"\xc0\"}}",
       "endpoint=a\xef\xbf\xbd\xef\xbf\xbdz headers={\xef\xbf\xbd:\xef\xbf\xbd;} expectcode=0 "
       "body=none idevento="},
      {"escaped NUL", R"({"idevento":"a\u0000b"})",
       "endpoint= headers=none expectcode=0 body=none idevento=a\0b"s},
      {"int64 extremes", R"({"expectcode":-9223372036854775808})",
       "endpoint= headers=none expectcode=-9223372036854775808 body=none idevento="},
      {"int64 max", R"({"expectcode":9223372036854775807})",
       "endpoint= headers=none expectcode=9223372036854775807 body=none idevento="},
      {"minus zero", R"({"expectcode":-0})",
       "endpoint= headers=none expectcode=0 body=none idevento="},
      {"huge numbers in skipped members",
       "{\"a\":1e400,\"b\":-" + std::string(400, '9') + ".5E+99999}",
       "endpoint= headers=none expectcode=0 body=none idevento="},
      {"deeply nested skipped member", deep_ignored,
       "endpoint= headers=none expectcode=0 body=none idevento=7"},
  };
  for (const Case& c : cases) {
    Result<Message> decoded = DecodeMessage(c.json);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().text();
    // Comparing the described line checks all five fields at once, so a member that wrongly
    // changes a neighbouring field also fails the case.
    EXPECT_EQ(Describe(*decoded), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Decoding: values of the wrong kind and bad base64

TEST(DecodeMessage, ReportsTheFirstValueOfTheWrongKind) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Tail shared by the expectcode cases. It uses the lower-case field name from the decoder's
  // table, not the spelling of the key in the JSON text.
  const std::string kInt = " into field Message.expectcode of type int64";
  const Case cases[] = {
      {R"({"expectcode":200.0})", "json: cannot unmarshal number 200.0" + kInt},
      {R"({"expectcode":2e2})", "json: cannot unmarshal number 2e2" + kInt},
      {R"({"expectcode":-1E-0})", "json: cannot unmarshal number -1E-0" + kInt},
      {R"({"expectcode":"200"})", "json: cannot unmarshal string" + kInt},
      {R"({"expectcode":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808" + kInt},
      {R"({"expectcode":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809" + kInt},
      {R"({"expectcode":1e999})", "json: cannot unmarshal number 1e999" + kInt},
      {R"({"expectcode":true})", "json: cannot unmarshal bool" + kInt},
      {R"({"expectcode":[200]})", "json: cannot unmarshal array" + kInt},
      {R"({"expectcode":{}})", "json: cannot unmarshal object" + kInt},
      {R"({"endpoint":5})",
       "json: cannot unmarshal number 5 into field Message.endpoint of type string"},
      {R"({"IDEVENTO":false})",
       "json: cannot unmarshal bool into field Message.idevento of type string"},
      {R"({"idevento":17})",
       "json: cannot unmarshal number 17 into field Message.idevento of type string"},
      {R"({"headers":[]})",
       "json: cannot unmarshal array into field Message.headers of type map of string to string"},
      {R"({"headers":"A: 1"})",
       "json: cannot unmarshal string into field Message.headers of type map of string to string"},
      {R"({"headers":{"A":"1","B":2}})",
       "json: cannot unmarshal number 2 into field Message.headers of type string"},
      {R"({"headers":{"A":{"x":1}}})",
       "json: cannot unmarshal object into field Message.headers of type string"},
      {R"({"body":5})", "json: cannot unmarshal number 5 into field Message.body of type bytes"},
      {R"({"body":["YWJj"]})",
       "json: cannot unmarshal array into field Message.body of type bytes"},
      {"[]", "json: cannot unmarshal array into value of type Message"},
      {"[{\"endpoint\":\"e\"}]", "json: cannot unmarshal array into value of type Message"},
      {" \"x\" ", "json: cannot unmarshal string into value of type Message"},
      {"-12.5", "json: cannot unmarshal number -12.5 into value of type Message"},
      {"true", "json: cannot unmarshal bool into value of type Message"},
      {"null", "json: cannot unmarshal null into value of type Message"},
      {std::string(100000, '[') + std::string(100000, ']'),
       "json: cannot unmarshal array into value of type Message"},
      // The first problem wins; later ones, base64 errors included, do not replace it.
      {R"({"expectcode":"200","endpoint":5,"body":"!"})", "json: cannot unmarshal string" + kInt},
      {R"({"body":"!","expectcode":"200"})", "illegal base64 data at input byte 0"},
      // Base64 positions count bytes of the decoded string.
      {R"({"body":"YWJ"})", "illegal base64 data at input byte 0"},
      {R"({"body":"YWJjYQ="})", "illegal base64 data at input byte 7"},
      {R"({"body":"YWJj!"})", "illegal base64 data at input byte 4"},
      {R"({"body":"YW Jj"})", "illegal base64 data at input byte 2"},
      {R"({"body":"\u0059W-j"})", "illegal base64 data at input byte 2"},
      {"{\"body\":\"YW\xffJ\"}", "illegal base64 data at input byte 2"},
      {R"({"body":"YWJj\r\nYQ==Y"})", "illegal base64 data at input byte 10"},
  };
  for (const Case& c : cases) {
    Result<Message> decoded = DecodeMessage(c.json);
    // The input is cut to 80 characters in failure output, as one case is 200000 brackets long.
    ASSERT_FALSE(decoded.ok()) << c.json.substr(0, 80);
    EXPECT_EQ(decoded.error().text(), c.error) << c.json.substr(0, 80);
  }
}

// Shows that one bad member does not cost the others. The fractionless but exponent-bearing 2e2 is
// the first problem and leaves the code at 0; the bool for header B leaves an empty value; the
// second body is bad base64, so the abc read before it stays. Neither later problem replaces the
// first.
TEST(DecodeMessage, KeepsReadingAfterAProblem) {
  Message message;
  // Called instead of DecodeMessage, which on a problem returns the error alone and drops the
  // fields that were read.
  const Error error = DecodeMessageInto(
      R"({"endpoint":"http://h/","expectcode":2e2,"headers":{"A":"1","B":true,"C":"3"},)"
      R"("body":"YWJj","idevento":"17","body":"!"})",
      message);
  EXPECT_EQ(error.text(),
            "json: cannot unmarshal number 2e2 into field Message.expectcode of type int64");
  EXPECT_EQ(Describe(message),
            "endpoint=http://h/ headers={A:1;B:;C:3;} expectcode=0 body=[abc] idevento=17");

  // A syntax error anywhere means nothing was decoded.
  EXPECT_EQ(DecodeMessageInto(R"({"endpoint":"http://h/","expectcode":"x"} x)", message).text(),
            "invalid character 'x' after top-level value");
  // The same object is used again, so this also shows that the first call's fields are gone. The
  // endpoint of the second text was already stored when the trailing x was found, hence the second
  // reset inside DecodeMessageInto; the string given for expectcode is not reported either.
  EXPECT_EQ(message, Message());
}

// ---------------------------------------------------------------------------------------
// Decoding: syntax errors

TEST(DecodeMessage, ReportsSyntaxErrorsWithTheirPosition) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Expected whenever the text ends before its value is complete, whether inside a literal, a
  // number, a string or an open container. There is no character to name in that case, so the text
  // is the same for all of them.
  const std::string kEnd = "unexpected end of JSON input";
  const Case cases[] = {
      // Input that stops early.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"{", kEnd},
      {R"({"endpoint")", kEnd},
      {R"({"endpoint":)", kEnd},
      {R"({"endpoint":"abc)", kEnd},
      {R"({"endpoint":"abc\)", kEnd},
      {R"({"endpoint":"\u00)", kEnd},
      {R"({"expectcode":200)", kEnd},
      {R"({"expectcode":200,)", kEnd},
      {R"({"a":[1,)", kEnd},
      {R"({"a":tru)", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e", kEnd},
      {"1E-", kEnd},
      {"nul", kEnd},
      {R"({"expectcode":"200",)", kEnd},  // a syntax error outranks an earlier mismatch
      {std::string(100000, '['), kEnd},
      {R"({"x":)" + Repeat(R"({"a":)", 100000), kEnd},
      // Where the offending character stands.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a"::1})", "invalid character ':' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1]})", "invalid character ']' after object key:value pair"},
      {R"({"expectcode":01})", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1e999 x]", "invalid character 'x' after array element"},
      {"[true}", "invalid character '}' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"0x10", "invalid character 'x' after top-level value"},
      {"1.5e3.2", "invalid character '.' after top-level value"},
      {"1e999x", "invalid character 'x' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{}\f", R"(invalid character '\f' after top-level value)"},
      {"{}\v", R"(invalid character '\v' after top-level value)"},
      {"{}\0"s, R"(invalid character '\x00' after top-level value)"},
      {"{} \0{}"s, R"(invalid character '\x00' after top-level value)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {"{\"a\":\"b\0\"}"s, R"(invalid character '\x00' in string literal)"},
      {"{\"a\0\":1}"s, R"(invalid character '\x00' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\')", R"(invalid character '\'' in string escape code)"},
      {"\"\\\0\""s, R"(invalid character '\x00' in string escape code)"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\u-123")", "invalid character '-' in \\u hexadecimal character escape"},
      {R"("\ud800\uzzzz")", "invalid character 'z' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {R"({"expectcode":--12})", "invalid character '-' in numeric literal"},
      {"-12.-5", "invalid character '-' after decimal point in numeric literal"},
      {"[1e+-3]", "invalid character '-' in exponent of numeric literal"},
      {"- 1", "invalid character ' ' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+a", "invalid character 'a' in exponent of numeric literal"},
      {"[1E-]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"[nul1]", "invalid character '1' in literal null (expecting 'l')"},
      {"n ull", "invalid character ' ' in literal null (expecting 'u')"},
      {"{\"a\":t\0"s, R"(invalid character '\x00' in literal true (expecting 'r'))"},
      // How the character is shown.
      {"\0"s, R"(invalid character '\x00' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\xc3\xa9t\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xf0\x9f\x98\x80", "invalid character '\xf0\x9f\x98\x80' looking for beginning of value"},
      {"\xff", R"(invalid character '\xff' looking for beginning of value)"},
      {"\xc3", R"(invalid character '\xc3' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", R"(invalid character '\ufeff' looking for beginning of value)"},
      {"\xc2\xa0{}", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"{\"a\":1\xe2\x80\xa8}", R"(invalid character '\u2028' after object key:value pair)"},
      {"{\"a\"\xf3\xa0\x80\x81", R"(invalid character '\U000e0001' after object key)"},
  };
  for (const Case& c : cases) {
    Result<Message> decoded = DecodeMessage(c.json);
    ASSERT_FALSE(decoded.ok()) << c.json.substr(0, 80);
    // The whole text must match, since the declaration of DecodeMessage promises the exact wording
    // that operators see in the error log.
    EXPECT_EQ(decoded.error().text(), c.error) << c.json.substr(0, 80);
  }
}

}  // namespace
}  // namespace whk
