#include "rpc/mux_rpc_conn.h"

#include "base/end_of_stream.h"

namespace whk {

Result<size_t> MuxRpcConn::Read(char* data, size_t size) {
  IoResult got = stream_->Read(data, size);
  // Bytes that arrived come first; a failure that came with them shows at the next read.
  if (got.count > 0) return got.count;
  if (IsEndOfStream(got.error)) return size_t{0};
  if (got.error) return got.error;
  return size_t{0};
}

Error MuxRpcConn::Write(std::string_view data) {
  return stream_->Write(data.data(), data.size()).error;
}

void MuxRpcConn::Close() { stream_->Close().IgnoreError(); }

void MuxRpcConn::Abort() {
  stream_->SetDeadline(MuxClock::now());
  stream_->Close().IgnoreError();
}

}  // namespace whk
