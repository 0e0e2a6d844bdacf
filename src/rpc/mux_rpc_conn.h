// MuxRpcConn: a multiplexed stream used as the byte stream of an RPC endpoint.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "mux/stream.h"
#include "rpc/rpc_conn.h"

namespace whk {

// Shares ownership of the stream. Close half-closes it (FIN); Abort also puts its deadlines in
// the past, so blocked reads and writes return at once.
class MuxRpcConn final : public RpcConn {
 public:
  explicit MuxRpcConn(std::shared_ptr<MuxStream> stream) : stream_(std::move(stream)) {}

  [[nodiscard]] Result<size_t> Read(char* data, size_t size) override;
  [[nodiscard]] Error Write(std::string_view data) override;
  void Close() override;
  void Abort() override;

  MuxStream& stream() const { return *stream_; }

 private:
  const std::shared_ptr<MuxStream> stream_;
};

}  // namespace whk
