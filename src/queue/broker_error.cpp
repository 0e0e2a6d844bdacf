/*
 * Turns a reply code and reason into the text an Error carries.
 */
#include "queue/broker_error.h"

namespace whk {

std::string BrokerErrorText(int code, std::string_view reason) {
  return "Exception (" + std::to_string(code) + ") Reason: " + QuoteText(reason);
}

Error BrokerError(int code, std::string_view reason) {
  return Error::New(BrokerErrorText(code, reason));
}

Error NotOpenError() { return BrokerError(kReplyChannelError, kReasonNotOpen); }

bool IsFrameTooLargeError(const Error& error) {
  // Compares the whole text, so an error wrapped with a prefix no longer matches.
  return error && error.text() == BrokerErrorText(kReplyNotImplemented, kReasonFrameTooLarge);
}

}  // namespace whk
