// One HTTP request and its response on a libcurl easy handle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address_guard.h"
#include "http/delivery_response.h"
#include "http/url.h"

namespace whk {

// Redirect bodies and released bodies are read up to this many bytes, so that a short body
// leaves the connection reusable; a longer one closes it.
inline constexpr size_t kMaxSlurpBodyBytes = 2048;
// The response head (status line and header fields) may not grow beyond this.
inline constexpr size_t kMaxResponseHeadBytes = 1024 * 1024;

// True for a response the redirect policy follows: 301, 302, 303, 307 or 308 with a
// non-empty Location.
bool IsRedirectToFollow(const DeliveryResponse& response);

struct ExchangePlan {
  const Url* url = nullptr;  // http or https, with a host
  bool post = true;          // POST with `body`, or GET without one
  std::string_view body;
  std::vector<std::string> header_lines;  // "Name: value", "Name;" (empty) or "Name:" (removed)
  bool accept_gzip = true;                // ask for gzip and decode it
  std::string proxy;                      // empty: direct
  std::string ca_file;                    // empty: the system's trusted roots
  std::chrono::milliseconds timeout{1};   // for the whole exchange, body included
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds keep_alive{30000};
  std::chrono::milliseconds tls_handshake{10000};
  std::chrono::milliseconds expect_continue{1000};
  std::chrono::milliseconds idle_timeout{90000};
  // A final response with this status is released: its body is only drained (up to
  // kMaxSlurpBodyBytes, for at most release_drain) to keep the connection.
  std::optional<int> release_status;
  std::chrono::milliseconds release_drain{1000};
  // When set, every connection this exchange opens (to the host or to its proxy) goes only to
  // an address the guard allows, checked on the very address about to be connected. Not
  // owned; must outlive the exchange. Null: any address.
  const AddressGuard* address_guard = nullptr;
  // Tests only: "name:port:address[,address...]" entries used instead of a lookup.
  std::vector<std::string> resolve;
};

struct ExchangeResult {
  // Present when a final response head arrived (whether or not its body could be read).
  std::optional<DeliveryResponse> response;
  // The client's reason when no response arrived.
  std::string error;
};

// Runs one exchange on `easy`, a fresh handle or one left by an earlier RunExchange (which
// resets it afterwards, keeping its live connection for reuse).
// Never blocks longer than plan.timeout. The caller owns `easy` and uses it from one
// thread at a time.
ExchangeResult RunExchange(void* easy, const ExchangePlan& plan);

}  // namespace whk
