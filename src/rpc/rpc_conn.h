// RpcConn: the byte stream under an RPC endpoint (a multiplexed stream, a socket), and
// FdRpcConn, a connected stream socket used as one.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "rpc/byte_stream.h"

namespace whk {

// One reading task may Read while another task Writes; Writes are serialised by the caller.
// Close and Abort may be called from any task, any number of times.
class RpcConn : public ByteSource, public ByteSink {
 public:
  // Ends this side's writing: the peer reads the end of the stream after the bytes written so
  // far. Reading goes on until the peer ends its side.
  virtual void Close() = 0;
  // Ends both directions at once: a blocked Read or Write returns, later ones fail.
  virtual void Abort() = 0;
};

// A connected stream socket (Unix-domain or other), owned by this object. Close shuts the
// sending direction down; Abort both. Writes never raise SIGPIPE.
class FdRpcConn final : public RpcConn {
 public:
  explicit FdRpcConn(int fd) : fd_(fd) {}
  FdRpcConn(const FdRpcConn&) = delete;
  FdRpcConn& operator=(const FdRpcConn&) = delete;

  [[nodiscard]] Result<size_t> Read(char* data, size_t size) override;
  [[nodiscard]] Error Write(std::string_view data) override;
  void Close() override;
  void Abort() override;

  int fd() const { return fd_.get(); }

 private:
  const UniqueFd fd_;
};

}  // namespace whk
