// The connection handshake against a scripted peer on 127.0.0.1 that plays the broker's
// side with the AMQP library's own frame codec, recording what the client sends.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "queue/amqp_util.h"
#include "queue/broker_channel.h"
#include "queue/broker_connection.h"
#include "queue/broker_error.h"

namespace whk {
namespace {

// What the peer offers and how it misbehaves; the defaults describe a cooperative broker. The
// tests initialise it as an aggregate, with `mechanisms` set by position, so that field has to
// stay first.
struct PeerScript {
  std::string mechanisms = "PLAIN AMQPLAIN";
  std::string locales = "en_US";
  uint16_t channel_max = 2047;
  uint32_t frame_max = 131072;
  uint16_t heartbeat = 60;
  // The point at which the peer departs from a normal handshake: it drops the connection once it
  // has start-ok, or answers connection.open with connection.close.
  enum Refusal { kNone, kHangUpAfterStartOk, kCloseAfterOpen } refusal = kNone;
  // After open-ok: answer channel.open with a frame header announcing this many payload bytes
  // instead of open-ok (0: answer with open-ok).
  uint32_t oversized_answer = 0;
};

// What the client sent.
struct PeerRecord {
  // The raw bytes read before any frame, at most 8; shorter if the client hung up early.
  std::string header;
  // The got_ flags tell a step that was never reached from one whose values happen to equal the
  // defaults.
  bool got_start_ok = false;
  std::map<std::string, std::string> client_properties;  // nested keys joined with '.'
  // `response` holds the PLAIN response as sent, zero bytes included, so compare it with strings
  // of explicit length.
  std::string mechanism, response, locale;
  bool got_tune_ok = false;
  uint16_t channel_max = 0;
  uint32_t frame_max = 0;
  uint16_t heartbeat = 0;
  std::string vhost, open_capabilities;
  // Starts as true because the test expects false: the check can pass only if connection.open was
  // really read.
  bool insist = true;
  std::vector<size_t> body_frames;  // payload sizes of the body frames received
  bool got_close = false;
  uint16_t close_code = 0;
  std::string close_text;
  // Start at 1 because the test expects 0 for both, which then has to come from the client's
  // connection.close.
  uint16_t close_class = 1, close_method = 1;
};

// Turns a property table into a flat map that a test can compare in one step. A table
// "capabilities" holding the boolean "connection.blocked" becomes the key
// "capabilities.connection.blocked" with the value "t:true". The prefix "S:" or "t:" keeps the
// kind visible, so the text "true" and the boolean true differ.
void Flatten(const amqp_table_t& table, const std::string& prefix,
             std::map<std::string, std::string>* out) {
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    const std::string key = prefix + FromAmqpBytes(entry.key);
    switch (entry.value.kind) {
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        (*out)[key] = "S:" + FromAmqpBytes(entry.value.value.bytes);
        break;
      case AMQP_FIELD_KIND_BOOLEAN:
        (*out)[key] = entry.value.value.boolean ? "t:true" : "t:false";
        break;
      case AMQP_FIELD_KIND_TABLE:
        Flatten(entry.value.value.table, key + ".", out);
        break;
      // Other kinds are recorded by number, so an unexpected property makes the comparison fail
      // and does not vanish from it.
      default:
        (*out)[key] = "kind " + std::to_string(entry.value.kind);
    }
  }
}

// Accepts one connection and plays the script on it in a thread of its own.
class ScriptedPeer {
 public:
  // Listens before the constructor returns, so a client may dial at once even if the thread has
  // not reached accept yet; the kernel queues the connection.
  explicit ScriptedPeer(PeerScript script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port asks the kernel for a free one, which getsockname reads back below. Peers
    // therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 1);
    socklen_t size = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // Started last, since Run uses the listener, the script and the record straight away.
    thread_ = std::thread([this] { Run(); });
  }
  // Joins on early exits too, such as a failed ASSERT: destroying a std::thread that is still
  // joinable would end the process.
  ~ScriptedPeer() { Finish(); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the peer to finish; then the record is complete. A client that never connected
  // leaves the peer waiting for it: the listener is shut down, which ends that wait.
  const PeerRecord& Finish() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The check lets the destructor run after a test has already called Finish. The join is also
    // what makes reading record_ from the test's thread free of a data race.
    if (thread_.joinable()) thread_.join();
    return record_;
  }

 private:
  void Run() {
    UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
    // accept fails when Finish shuts the listener down before a client came; the record then keeps
    // its defaults.
    if (!fd) return;
    char header[8];
    size_t got = 0;
    // A TCP read may return fewer bytes than asked, so this loops until all 8 are in. It never
    // asks for more than what is missing, which leaves the client's next bytes for the library.
    while (got < sizeof header) {
      const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    record_.header.assign(header, got);
    amqp_connection_state_t state = amqp_new_connection();
    amqp_tcp_socket_set_sockfd(amqp_tcp_socket_new(state), fd.release());  // the library owns it
    Play(state);
    // Also closes the socket. Each early return from Play leads here, and this is how the client
    // sees the peer hang up.
    amqp_destroy_connection(state);
  }

  // Waits for the next method on channel 0.
  static bool Wait(amqp_connection_state_t state, amqp_method_number_t id, amqp_frame_t* frame) {
    for (;;) {
      if (amqp_simple_wait_frame(state, frame) != AMQP_STATUS_OK) return false;
      // Skips heartbeats and other frames that carry no method. The first method decides the
      // result: a different one gives false and does not prolong the wait.
      if (frame->frame_type != AMQP_FRAME_METHOD) continue;
      return frame->payload.method.id == id;
    }
  }

  // Plays the broker's side in protocol order: start, tune, open, then channels and content until
  // the client closes. A step that does not arrive ends the script, leaving the later fields of
  // the record at their defaults.
  void Play(amqp_connection_state_t state) {
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.server_properties = amqp_empty_table;
    start.mechanisms = AmqpBytes(script_.mechanisms);
    start.locales = AmqpBytes(script_.locales);
    amqp_send_method(state, 0, AMQP_CONNECTION_START_METHOD, &start);
    amqp_frame_t frame;
    if (!Wait(state, AMQP_CONNECTION_START_OK_METHOD, &frame)) return;
    const auto* start_ok = static_cast<amqp_connection_start_ok_t*>(frame.payload.method.decoded);
    record_.got_start_ok = true;
    // The decoded method lives in memory owned by `state`, which Run destroys after this call, so
    // the record takes copies.
    Flatten(start_ok->client_properties, "", &record_.client_properties);
    record_.mechanism = FromAmqpBytes(start_ok->mechanism);
    record_.response = FromAmqpBytes(start_ok->response);
    record_.locale = FromAmqpBytes(start_ok->locale);
    // Returns without a reply, so the client finds the connection closed where it expects tune.
    if (script_.refusal == PeerScript::kHangUpAfterStartOk) return;

    amqp_connection_tune_t tune{script_.channel_max, script_.frame_max, script_.heartbeat};
    amqp_send_method(state, 0, AMQP_CONNECTION_TUNE_METHOD, &tune);
    if (!Wait(state, AMQP_CONNECTION_TUNE_OK_METHOD, &frame)) return;
    const auto* tune_ok = static_cast<amqp_connection_tune_ok_t*>(frame.payload.method.decoded);
    record_.got_tune_ok = true;
    record_.channel_max = tune_ok->channel_max;
    record_.frame_max = tune_ok->frame_max;
    record_.heartbeat = tune_ok->heartbeat;
    if (!Wait(state, AMQP_CONNECTION_OPEN_METHOD, &frame)) return;
    const auto* open = static_cast<amqp_connection_open_t*>(frame.payload.method.decoded);
    record_.vhost = FromAmqpBytes(open->virtual_host);
    record_.open_capabilities = FromAmqpBytes(open->capabilities);
    record_.insist = open->insist != 0;
    if (script_.refusal == PeerScript::kCloseAfterOpen) {
      // The last two numbers are the class and method being refused: 10 and 40 are
      // connection.open.
      amqp_connection_close_t close{530, AmqpBytes("NOT_ALLOWED - vhost not found"), 10, 40};
      amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_METHOD, &close);
      // Keeps the socket open until the client has replied or gone, so that it can read the close
      // first.
      Wait(state, AMQP_CONNECTION_CLOSE_OK_METHOD, &frame);
      return;
    }
    // The peer's own buffers take any frame the tests send.
    amqp_tune_connection(state, 2047, 1 << 20, 0);
    amqp_connection_open_ok_t open_ok{amqp_empty_bytes};
    amqp_send_method(state, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &open_ok);
    // Channels and content until connection.close.
    for (;;) {
      if (amqp_simple_wait_frame(state, &frame) != AMQP_STATUS_OK) return;
      if (frame.frame_type == AMQP_FRAME_BODY) {
        // Only the payload length is kept; the sizes in order are enough to check how a body was
        // split.
        record_.body_frames.push_back(frame.payload.body_fragment.len);
        continue;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_CHANNEL_OPEN_METHOD) {
        if (script_.oversized_answer != 0) {
          const uint32_t size = script_.oversized_answer;
          // A frame header laid out by hand: type, channel in two bytes, payload size in four,
          // both high byte first. For a size of 134217729 the last four bytes are 08 00 00 01. No
          // payload follows, so the client has to react to the announced size alone. The high
          // channel byte is fixed at 0, which holds for channels up to 255.
          const unsigned char header[7] = {AMQP_FRAME_METHOD,
                                           0,
                                           static_cast<unsigned char>(frame.channel),
                                           static_cast<unsigned char>(size >> 24),
                                           static_cast<unsigned char>(size >> 16),
                                           static_cast<unsigned char>(size >> 8),
                                           static_cast<unsigned char>(size)};
          ::send(amqp_get_sockfd(state), header, sizeof header, MSG_NOSIGNAL);
          // Wait for the client to drop the connection.
          while (amqp_simple_wait_frame(state, &frame) == AMQP_STATUS_OK) {
          }
          // Leaves before any connection.close is recorded, so got_close stays false in this
          // script.
          return;
        }
        amqp_channel_open_ok_t channel_open_ok{amqp_empty_bytes};
        amqp_send_method(state, frame.channel, AMQP_CHANNEL_OPEN_OK_METHOD, &channel_open_ok);
        continue;
      }
      // Leaves the loop with the close method still in `frame`, which the code below decodes.
      // Other methods, such as basic.publish, get no reply and the loop goes on.
      if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) break;
    }
    const auto* close = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
    record_.got_close = true;
    record_.close_code = close->reply_code;
    record_.close_text = FromAmqpBytes(close->reply_text);
    record_.close_class = close->class_id;
    record_.close_method = close->method_id;
    amqp_connection_close_ok_t close_ok{};
    // Completes the closing exchange, which the tests expect CloseConnection to finish without an
    // error.
    amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
  }

  PeerScript script_;
  // Written by the peer's thread while it runs; read it through Finish, which joins that thread
  // first.
  PeerRecord record_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Handshake, SendsExactlyTheClientsValuesAndClosesWithKthxbai) {
  PeerScript script;
  // Offers no en_US, yet the test expects the client to ask for it: the locale is sent as
  // configured, not picked from the offer.
  script.locales = "de_DE fr_FR";
  ScriptedPeer peer(script);
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build("us%40er", "p%3Ass", peer.hostport() + "/sales"));
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(CloseConnection(**connection));
  const PeerRecord& record = peer.Finish();
  // The explicit length is needed because the text contains zero bytes; without it the string
  // would end after "AMQP".
  EXPECT_EQ(record.header, std::string("AMQP\0\0\x09\x01", 8));
  EXPECT_EQ(record.client_properties, (std::map<std::string, std::string>{
                                          {"product", "S:rabbitmq-c"},
                                          {"version", "S:\xCE\xB2"},
                                          {"capabilities.connection.blocked", "t:true"},
                                          {"capabilities.consumer_cancel_notify", "t:true"},
                                      }));
  EXPECT_EQ(record.mechanism, "PLAIN");
  // The percent escapes are decoded before sending: %40 is @ and %3A is a colon. The length is 1 +
  // 5 + 1 + 4 = 11 bytes.
  EXPECT_EQ(record.response, std::string("\0us@er\0p:ss", 11));
  EXPECT_EQ(record.locale, "en_US");
  EXPECT_EQ(record.vhost, "sales/");
  EXPECT_EQ(record.open_capabilities, "");
  EXPECT_FALSE(record.insist);
  ASSERT_TRUE(record.got_close);
  EXPECT_EQ(record.close_code, 200);
  EXPECT_EQ(record.close_text, "kthxbai");
  EXPECT_EQ(record.close_class, 0);
  EXPECT_EQ(record.close_method, 0);
}

// The first three fields are what the peer proposes; the want_ fields are what the client has to
// settle on, both in its own limits and in its tune-ok.
struct TuneCase {
  uint16_t channel_max;
  uint32_t frame_max;
  uint16_t heartbeat;
  uint16_t want_channel_max;
  uint32_t want_frame_max;
  uint16_t want_heartbeat;
};

TEST(Handshake, NegotiatesEachLimitFromBothSides) {
  const TuneCase cases[] = {
      {2047, 131072, 60, 2047, 131072, 10},  // a heartbeat above ours takes ours
      {2047, 131072, 5, 2047, 131072, 5},    // a lower one is taken
      {0, 0, 0, 2047, 0, 10},                // zeros: the other side's value, or the defaults
      {65535, 4096, 10, 65535, 4096, 10},
  };
  for (const TuneCase& c : cases) {
    PeerScript script;
    script.channel_max = c.channel_max;
    script.frame_max = c.frame_max;
    script.heartbeat = c.heartbeat;
    // Each peer serves a single connection, so every row needs a new one.
    ScriptedPeer peer(script);
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build("", "", peer.hostport()));
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    // The limits are checked here on the client's side and below as the peer received them, so the
    // two cannot drift apart unnoticed.
    EXPECT_EQ((*connection)->limits().channel_max, c.want_channel_max);
    EXPECT_EQ((*connection)->limits().frame_max, c.want_frame_max);
    EXPECT_EQ((*connection)->limits().heartbeat_seconds, c.want_heartbeat);
    EXPECT_FALSE(CloseConnection(**connection));
    const PeerRecord& record = peer.Finish();
    ASSERT_TRUE(record.got_tune_ok);
    EXPECT_EQ(record.channel_max, c.want_channel_max);
    EXPECT_EQ(record.frame_max, c.want_frame_max);
    EXPECT_EQ(record.heartbeat, c.want_heartbeat);
    // Empty user name and password: a zero byte, a zero byte.
    EXPECT_EQ(record.response, std::string("\0\0", 2));
    EXPECT_EQ(record.vhost, "/");
  }
}

// Each row stops the handshake at a different step. The expected text is the client's own wording,
// even where the peer sent a reason: its 530 "vhost not found" has to come out as a 403.
TEST(Handshake, RefusalsMapToTheClientsOwnBrokerErrors) {
  const struct {
    const char* name;
    PeerScript script;
    std::string error;
  } cases[] = {
      {"no PLAIN offered", PeerScript{"AMQPLAIN EXTERNAL"},
       "Exception (403) Reason: \"SASL could not negotiate a shared mechanism\""},
      {"hang-up after start-ok", PeerScript{.refusal = PeerScript::kHangUpAfterStartOk},
       "Exception (403) Reason: \"username or password not allowed\""},
      {"close instead of open-ok", PeerScript{.refusal = PeerScript::kCloseAfterOpen},
       "Exception (403) Reason: \"no access to this vhost\""},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build("u", "p", peer.hostport()));
    ASSERT_FALSE(connection.ok()) << c.name;
    EXPECT_EQ(connection.error().text(), c.error) << c.name;
    const PeerRecord& record = peer.Finish();
    // Without a shared mechanism the client must give up before start-ok. "AMQPLAIN" contains the
    // letters "PLAIN", so this row also fails if the client searches for a substring and does not
    // compare whole names.
    EXPECT_EQ(record.got_start_ok, c.script.mechanisms == "PLAIN AMQPLAIN") << c.name;
  }
}

// Body frames carry at most frame maximum - 8 bytes; with a frame maximum of 0 (no limit) a
// body goes in one frame.
TEST(Handshake, BodyFramesFollowTheNegotiatedFrameMaximum) {
  // With a maximum of 131072 a frame carries 131064 bytes, so 300000 splits into two full frames
  // and one of 300000 - 262128 = 37872.
  const struct {
    uint32_t frame_max;
    std::vector<size_t> frames;
  } cases[] = {
      {0, {300000}},
      {131072, {131064, 131064, 37872}},
      {4096, std::vector<size_t>(73, 4088)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_max);
    PeerScript script;
    script.frame_max = c.frame_max;
    ScriptedPeer peer(script);
    Result<std::unique_ptr<BrokerConnection>> connection =
        DialBroker(BrokerAddress::Build("", "", peer.hostport()));
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
    ASSERT_TRUE(channel.ok()) << channel.error().text();
    // 73 * 4088 = 298424 is an exact multiple of the payload limit, so the smallest maximum also
    // checks that no empty frame follows the last full one.
    const size_t size = c.frame_max == 4096 ? 73 * 4088 : 300000;
    EXPECT_FALSE((*channel)->Publish("", "q", {}, std::string(size, 'b')));
    // Lets go of the channel before the connection it was opened on is closed.
    channel->reset();
    EXPECT_FALSE(CloseConnection(**connection));
    // Publish may return before the peer has read the body. The peer reads in order up to
    // connection.close, so after Finish every body frame has been counted.
    EXPECT_EQ(peer.Finish().body_frames, c.frames);
  }
}

// A frame above the client's own limit ends the connection with an error that says so.
TEST(Handshake, FrameAboveTheLimitIsReportedAsSuch) {
  PeerScript script;
  // With no negotiated limit, the client's own kMaxFrameBuffer is the bound under test.
  script.frame_max = 0;
  // One byte over the limit of 134217728, the smallest size that has to be refused.
  script.oversized_answer = kMaxFrameBuffer + 1;
  ScriptedPeer peer(script);
  Result<std::unique_ptr<BrokerConnection>> connection =
      DialBroker(BrokerAddress::Build("", "", peer.hostport()));
  ASSERT_TRUE(connection.ok()) << connection.error().text();
  Result<std::unique_ptr<BrokerChannel>> channel = OpenBrokerChannel(**connection);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().text(),
            "Exception (501) Reason: \"invalid AMQP data: a frame above this client's limit of "
            "134217728 bytes, or a malformed frame\"");
  EXPECT_TRUE(IsFrameTooLargeError(channel.error()));
  // Has the same code 501 but another cause, so the check may not rely on the code alone.
  EXPECT_FALSE(IsFrameTooLargeError(BrokerError(501, "connection reset by peer")));
  EXPECT_FALSE((*connection)->is_open());
  // Finish joins a peer that may still be waiting for the client to leave, so the connection is
  // dropped first.
  connection->reset();
  peer.Finish();
}

}  // namespace
}  // namespace whk
