// TlsConn: a ByteConn that runs TLS over a stream socket. The handshake happens on the first
// read or write.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "transport/auto_tls.h"
#include "transport/byte_conn.h"

typedef struct ssl_st SSL;

namespace whk {

// One reading and one writing thread may use the connection at once: every call into the TLS
// engine happens under one lock, and waits for the socket happen outside it (the socket is
// non-blocking). Writes never raise SIGPIPE.
class TlsConn final : public ByteConn {
 public:
  // Takes ownership of `fd`; acts as server or client as `context` says.
  TlsConn(int fd, std::shared_ptr<TlsContext> context, std::string local_address = "",
          std::string remote_address = "");
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<size_t> Read(char* buffer, size_t size) override EXCLUDES(mu_);
  Result<size_t> WriteSome(std::span<const IoSlice> slices,
                           std::chrono::milliseconds wait) override EXCLUDES(mu_);
  void Close() override;
  std::string LocalAddress() const override { return local_address_; }
  std::string RemoteAddress() const override { return remote_address_; }

 private:
  // Turns a failed TLS call into an error value.
  Error Failure(int ssl_error, std::string_view op) REQUIRES(mu_);

  const UniqueFd fd_;
  const std::shared_ptr<TlsContext> context_;
  const std::string local_address_;
  const std::string remote_address_;
  Mutex mu_;
  // The session (null when it could not be made); set on construction, used under mu_.
  SSL* const ssl_ PT_GUARDED_BY(mu_);
  // The first TLS failure (a refused handshake, say); every later call reports it, so that the
  // reading and the writing thread tell the same story.
  Error failed_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
};

}  // namespace whk
