// The records that frame each call on an RPC stream: the caller's request header and the
// callee's response header. Their field names are part of the wire contract.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/local_type.h"

namespace whk {

// Sent by the caller before each call's argument.
struct Request {
  std::string ServiceMethod;  // "Service.Method"
  uint64_t Seq = 0;           // chosen by the caller; echoed in the response

  bool operator==(const Request&) const = default;
};

// Sent by the callee before each reply value. Always type id 64 in this process.
struct Response {
  std::string ServiceMethod;  // copied from the request
  uint64_t Seq = 0;           // copied from the request
  std::string Error;          // empty on success, else the failure's text

  bool operator==(const Response&) const = default;
};

void DescribeRecord(RecordBuilder<Request>& r);
void DescribeRecord(RecordBuilder<Response>& r);

}  // namespace whk
