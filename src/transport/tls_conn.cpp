/*
 * Runs an OpenSSL session over a non-blocking socket through a small custom BIO. Read and
 * WriteSome share one pattern: try the TLS call under mu_, and if it wants the socket, release the
 * lock, poll, and try again. Other errors go through Failure, which stores TLS and socket failures
 * in failed_ for later calls but reports a local close or the end of the stream without storing
 * it. Close takes no lock; its shutdown wakes a thread waiting in poll.
 */
#include "transport/tls_conn.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/system_error.h"

namespace whk {

namespace {

constexpr std::string_view kClosedText = "use of closed connection";
// Bytes gathered into one TLS record when a write has several pieces (a frame header and body).
constexpr size_t kRecordPayload = 16384;

// A BIO over a socket descriptor that never raises SIGPIPE and never blocks.
int BioWrite(BIO* bio, const char* data, int size) {
  // The BIO's data pointer holds the descriptor number itself, not an address. The BIO does not
  // own the descriptor.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    // This flag makes SSL_get_error answer WANT_WRITE; without it a full send buffer would look
    // like a fatal SSL_ERROR_SYSCALL. An interrupted call is retried the same way.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure. Nothing is
// buffered here, so a flush succeeds at once.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and shared by every connection; initialization of a static local is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Waits for `events` on `fd`; false after `timeout_ms` (-1: no limit).
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    // Answers true on a poll failure so that the caller repeats its TLS call.
    if (errno != EINTR) return true;
  }
}

}  // namespace

// ssl_ is made from the member context_, since the parameter has been moved from by then. This
// relies on context_ being declared before ssl_.
TlsConn::TlsConn(int fd, std::shared_ptr<TlsContext> context, std::string local_address,
                 std::string remote_address)
    : fd_(fd),
      context_(std::move(context)),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      ssl_(SSL_new(context_->get())) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  if (ssl_ != nullptr) {
    BIO* bio = BIO_new(SocketBioMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
    // One BIO serves both directions. The session takes over the single reference, and SSL_free
    // releases it.
    SSL_set_bio(ssl_, bio, bio);
    if (context_->is_server()) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_tlsext_host_name(ssl_, "localhost");
      SSL_set_connect_state(ssl_);
    }
  }
}

TlsConn::~TlsConn() {
  Close();
  SSL_free(ssl_);  // the descriptor is closed after, by its owner
}

void TlsConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

Error TlsConn::Failure(int ssl_error, std::string_view op) {
  // Tested first because the shutdown in Close can surface as an end of stream or as EPIPE.
  if (closed_.load()) return Error::New(std::string(kClosedText));
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return EndOfStream();
  if (ssl_error == SSL_ERROR_SSL) {
    failed_ = Error::New("tls: " + TakeOpenSslError("handshake failure"));
    return failed_;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    const int err = errno;
    // With an empty OpenSSL queue errno tells the cause. The callers set it to 0 before the TLS
    // call, so 0 here means the socket ended without an error.
    if (ERR_peek_error() == 0) {
      // The peer closed the socket without a TLS close notification.
      if (err == 0 || err == EPIPE) return EndOfStream();
      failed_ = Error::New(std::string(op) + ": " + SystemErrorText(err));
      return failed_;
    }
  }
  failed_ = Error::New("tls: " + TakeOpenSslError("handshake failure"));
  return failed_;
}

Result<size_t> TlsConn::Read(char* buffer, size_t size) {
  if (ssl_ == nullptr) return Error::New("tls: cannot create a session");
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    if (closed_.load()) return Error::New(std::string(kClosedText));
    int ssl_error;
    {
      MutexLock lock(mu_);
      if (failed_) return failed_;
      // The error queue belongs to the thread, and SSL_get_error consults it: an entry left by an
      // earlier call would distort the result of this one.
      ERR_clear_error();
      errno = 0;
      const int n = SSL_read(ssl_, buffer, want);
      if (n > 0) return static_cast<size_t>(n);
      ssl_error = SSL_get_error(ssl_, n);
      if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
        return Failure(ssl_error, "read");
      }
    }
    // The direction comes from OpenSSL, not from the operation: during a handshake a read may have
    // to send first.
    WaitFor(fd_.get(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1);
  }
}

Result<size_t> TlsConn::WriteSome(std::span<const IoSlice> slices, std::chrono::milliseconds wait) {
  if (ssl_ == nullptr) return Error::New("tls: cannot create a session");
  // Gather small pieces into one record; a large first piece goes as it is.
  char gathered[kRecordPayload];
  const char* data = nullptr;
  size_t size = 0;
  for (const IoSlice& s : slices) {
    if (s.size == 0) continue;
    if (data == nullptr && s.size >= kRecordPayload) {
      data = s.data;
      size = s.size;
      break;
    }
    // A 12-byte header and a 20000-byte body give 12 + 16372 = 16384 gathered bytes; the caller
    // sends the rest in later calls. Once anything is gathered, a large piece is cut to fit too.
    const size_t n = std::min(s.size, kRecordPayload - size);
    std::memcpy(gathered + size, s.data, n);
    size += n;
    data = gathered;
    if (size == kRecordPayload) break;
  }
  if (size == 0) return size_t{0};
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  bool waited = false;
  for (;;) {
    if (closed_.load()) return Error::New(std::string(kClosedText));
    int ssl_error;
    {
      MutexLock lock(mu_);
      if (failed_) return failed_;
      ERR_clear_error();
      errno = 0;
      // After a WANT result OpenSSL may hold a partly sent record, so the next write has to begin
      // with the same bytes, including one made after this method returned 0.
      const int n = SSL_write(ssl_, data, want);
      if (n > 0) return static_cast<size_t>(n);
      ssl_error = SSL_get_error(ssl_, n);
      if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
        return Failure(ssl_error, "write");
      }
    }
    // The wait is spent only once: if the attempt after it still cannot proceed, the caller gets
    // 0.
    if (waited) return size_t{0};
    const long long ms = wait.count();
    if (!WaitFor(fd_.get(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                 ms > INT_MAX ? INT_MAX : static_cast<int>(ms))) {
      return size_t{0};
    }
    waited = true;
  }
}

}  // namespace whk
