// BrokerError: a reply code and reason from the AMQP layer, printed as
// "Exception (<code>) Reason: <quoted reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"

namespace whk {

// Reply codes the client itself produces.
inline constexpr int kReplySuccess = 200;
inline constexpr int kReplyAccessRefused = 403;
inline constexpr int kReplyNotImplemented = 501;  // the socket failed; reason is its text
inline constexpr int kReplyUnexpectedCommand = 503;
inline constexpr int kReplyChannelError = 504;
inline constexpr int kReplyUnexpectedFrame = 505;

inline constexpr std::string_view kReasonNotOpen = "channel/connection is not open";
inline constexpr std::string_view kReasonUnexpectedCommand = "unexpected command received";
inline constexpr std::string_view kReasonNoSharedMechanism =
    "SASL could not negotiate a shared mechanism";
inline constexpr std::string_view kReasonLoginRefused = "username or password not allowed";
inline constexpr std::string_view kReasonVhostRefused = "no access to this vhost";
inline constexpr std::string_view kReasonUnexpectedFrame = "unexpected frame received";
// The reason of the 501 error when the broker sent a frame this client cannot take in.
inline constexpr std::string_view kReasonFrameTooLarge =
    "invalid AMQP data: a frame above this client's limit of 134217728 bytes, or a malformed "
    "frame";

// "Exception (<code>) Reason: " + QuoteText(reason).
std::string BrokerErrorText(int code, std::string_view reason);

// An Error whose text is BrokerErrorText(code, reason).
Error BrokerError(int code, std::string_view reason);

// True when `error` ended a connection because of a frame it could not take in: such a
// frame comes back with every new connection, so the caller reports it.
bool IsFrameTooLargeError(const Error& error);

// The 504 error every operation on a closed connection or channel returns.
Error NotOpenError();

}  // namespace whk
