/*
 * Maps the two header structs to their wire names; renaming or reordering fields here changes the
 * definitions sent to peers.
 */
#include "rpc/rpc_headers.h"

namespace whk {

void DescribeRecord(RecordBuilder<Request>& r) {
  r.Name("Request").Field("ServiceMethod", &Request::ServiceMethod).Field("Seq", &Request::Seq);
}

void DescribeRecord(RecordBuilder<Response>& r) {
  r.Name("Response")
      .Field("ServiceMethod", &Response::ServiceMethod)
      .Field("Seq", &Response::Seq)
      .Field("Error", &Response::Error);
}

}  // namespace whk
