#include "queue/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/system_error.h"
#include "queue/broker_address.h"

namespace whk {
namespace {

using Clock = std::chrono::steady_clock;

std::string LowerFirst(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Connects fd to `address` before `deadline`. Returns 0 or an errno value (ETIMEDOUT when
// the deadline passes).
int ConnectBefore(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// One asynchronous lookup; it must outlive the resolver's use of it.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

#ifdef WEBHOOKS_BLOCKING_LOOKUP
// The same contract on a thread of our own running the blocking lookup, for builds whose
// runtime cannot follow the resolver's own thread (ThreadSanitizer). A lookup still running at
// the deadline is left to finish on its thread, which frees its result.
struct BlockingLookup {
  Mutex mu;
  CondVar done_cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  int error_number GUARDED_BY(mu) = 0;
  addrinfo* result GUARDED_BY(mu) = nullptr;
};

Result<addrinfo*> LookUpBefore(const std::string& host, const std::string& port,
                               const addrinfo& hints, Clock::time_point deadline) {
  if (deadline <= Clock::now()) return Error::New("i/o timeout");
  auto lookup = std::make_shared<BlockingLookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* result = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    const int error_number = errno;
    MutexLock lock(lookup->mu);
    if (lookup->abandoned) {
      if (result != nullptr) freeaddrinfo(result);
      return;
    }
    lookup->done = true;
    lookup->status = status;
    lookup->error_number = error_number;
    lookup->result = result;
    lookup->done_cv.NotifyAll();
  }).detach();
  MutexLock lock(lookup->mu);
  while (!lookup->done && lookup->done_cv.WaitUntil(lookup->mu, deadline)) {
  }
  if (!lookup->done) {
    lookup->abandoned = true;
    return Error::New("i/o timeout");
  }
  if (lookup->status != 0) {
    return Error::New(lookup->status == EAI_SYSTEM ? SystemErrorText(lookup->error_number)
                                                   : LowerFirst(gai_strerror(lookup->status)));
  }
  return lookup->result;
}
#else
// Resolves host and port before `deadline`. The lookup runs on the resolver's own thread; one
// still running when the deadline passes is cancelled or, when it cannot be, left to finish
// on a short-lived thread that frees its result. The caller owns the returned list.
Result<addrinfo*> LookUpBefore(const std::string& host, const std::string& port,
                               const addrinfo& hints, Clock::time_point deadline) {
  if (deadline <= Clock::now()) return Error::New("i/o timeout");
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  int status = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (status == 0) {
    const gaicb* const waiting[1] = {&lookup->request};
    // The request's own status decides: gai_suspend may return before the lookup is done
    // (an interruption, a wake-up meant for another waiter), and taking that return as the
    // end made a lookup of 127.0.0.1 fail as "i/o timeout" under load.
    while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
      ::gai_suspend(waiting, 1, &timeout);
    }
    status = ::gai_error(&lookup->request);
    if (status == EAI_INPROGRESS) {
      if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
        std::thread([lookup = std::move(lookup)] {
          const gaicb* const pending[1] = {&lookup->request};
          while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
            ::gai_suspend(pending, 1, nullptr);
          }
          if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
        }).detach();
      }
      return Error::New("i/o timeout");
    }
  }
  if (status != 0) {
    return Error::New(status == EAI_SYSTEM ? SystemErrorText(errno)
                                           : LowerFirst(gai_strerror(status)));
  }
  return lookup->request.ar_result;
}
#endif

}  // namespace

Result<UniqueFd> ConnectTcp(std::string_view host, int port, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string prefix = "connect tcp " + JoinHostPort(host, port) + ": ";
  if (port < 0 || port > 65535) return Error::New(prefix + "invalid port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  Result<addrinfo*> looked_up = LookUpBefore(host_text, port_text, hints, deadline);
  if (!looked_up.ok()) return Error::New(prefix + "lookup failed: " + looked_up.error().text());
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(*looked_up);

  int last_error = ECONNREFUSED;
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    UniqueFd socket(::socket(address->ai_family,
                             address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address->ai_protocol));
    if (!socket) {
      last_error = errno;
      continue;
    }
    last_error = ConnectBefore(socket.get(), *address, deadline);
    if (last_error == 0) {
      const int on = 1;
      IgnoreResult(::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
      return socket;
    }
    if (last_error == ETIMEDOUT) break;
  }
  if (last_error == ETIMEDOUT) return Error::New(prefix + "i/o timeout");
  return Error::New(prefix + SystemErrorText(last_error));
}

}  // namespace whk
