// Throughput and round trip of one multiplexed stream against the raw socket pair under it.
// Build and run: ninja -C build bench && build/mux_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"

namespace whk {
namespace {

// A multiple of each piece size below, so reader and writer move exactly this much: 1024 pieces of
// 16 KiB, 256 of 64 KiB or 64 of 256 KiB.
constexpr size_t kBulkPerIteration = 16 * 1024 * 1024;
constexpr size_t kEchoSize = 100;

// A write may take fewer bytes than offered, so the loop advances by what was taken until nothing
// is left. An error or a zero count ends it with false.
bool RawWriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RawReadExact(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    // Zero means the peer has shut down its side, so a message cut short counts as a failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool StreamReadExact(MuxStream& stream, char* data, size_t size) {
  while (size > 0) {
    // Only the count decides here: bytes that come together with an error are still used. WriteAll
    // differs in that it gives up on an error even when some bytes were taken.
    IoResult r = stream.Read(data, size);
    if (r.count == 0) return false;  // an error or the end of the stream
    data += r.count;
    size -= r.count;
  }
  return true;
}

// Writes all of data; false when the stream fails first.
bool WriteAll(MuxStream& stream, const char* data, size_t size) {
  while (size > 0) {
    IoResult r = stream.Write(data, size);
    if (r.error || r.count == 0) return false;
    data += r.count;
    size -= r.count;
  }
  return true;
}

struct RawPair {
  RawPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  }
  ~RawPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The benchmark thread sends on fds[0]; the helper thread (reader or echo) works on fds[1].
  int fds[2];
};

struct MuxPair {
  MuxPair() {
    // A session that cannot be set up gives no figure at all.
    auto conns = SocketPairConns();
    if (!conns.ok()) std::abort();
    MuxConfig config;
    // Keepalive traffic would share the connection with the data being measured.
    config.enable_keepalive = false;
    auto accepting = MuxSession::Accepting(std::move(conns->first), config);
    auto opening = MuxSession::Opening(std::move(conns->second), config);
    if (!accepting.ok() || !opening.ok()) std::abort();
    server = std::move(accepting).value();
    client = std::move(opening).value();
    // Opening comes before accepting because both happen on this thread: an accept placed first
    // would wait for a stream that nobody is there to open.
    auto stream = client->OpenStream();
    if (!stream.ok()) std::abort();
    opened = std::move(stream).value();
    auto incoming = server->AcceptStream();
    if (!incoming.ok()) std::abort();
    accepted = std::move(incoming).value();
  }
  // Members are destroyed in reverse order, so the stream references are released before the
  // sessions.
  std::unique_ptr<MuxSession> server;
  std::unique_ptr<MuxSession> client;
  std::shared_ptr<MuxStream> opened;
  std::shared_ptr<MuxStream> accepted;
};

void BM_RawBulk(benchmark::State& state) {
  const size_t kBulkPiece = static_cast<size_t>(state.range(0));
  RawPair pair;
  std::vector<char> out(kBulkPiece, 'x'), in(kBulkPiece);
  for (auto _ : state) {
    bool read_ok = true;
    // Reading has to run beside writing: 16 MiB does not fit in the socket's buffers, and a lone
    // writer would block. Starting and joining the thread is part of the timed iteration, here and
    // in BM_MuxBulk alike.
    std::thread reader([&] {
      for (size_t got = 0; got < kBulkPerIteration && read_ok; got += kBulkPiece)
        read_ok = RawReadExact(pair.fds[1], in.data(), kBulkPiece);
    });
    bool write_ok = true;
    for (size_t sent = 0; sent < kBulkPerIteration && write_ok; sent += kBulkPiece)
      write_ok = RawWriteAll(pair.fds[0], out.data(), kBulkPiece);
    if (!write_ok) ::shutdown(pair.fds[1], SHUT_RD);  // the reader would wait forever
    // After the join read_ok can be read without a lock, since the reader was the thread that
    // wrote it.
    reader.join();
    if (!read_ok || !write_ok) {
      state.SkipWithError(read_ok ? "socket write failed" : "socket read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
}
BENCHMARK(BM_RawBulk)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same transfer as BM_RawBulk over one stream. The sessions and the stream are set up before
// the loop and reused, so their set-up is not in the figure.
void BM_MuxBulk(benchmark::State& state) {
  const size_t kBulkPiece = static_cast<size_t>(state.range(0));
  MuxPair pair;
  std::vector<char> out(kBulkPiece, 'x'), in(kBulkPiece);
  for (auto _ : state) {
    bool read_ok = true;
    std::thread reader([&] {
      for (size_t got = 0; got < kBulkPerIteration && read_ok; got += kBulkPiece)
        read_ok = StreamReadExact(*pair.accepted, in.data(), kBulkPiece);
    });
    bool write_ok = true;
    for (size_t sent = 0; sent < kBulkPerIteration && write_ok; sent += kBulkPiece)
      write_ok = WriteAll(*pair.opened, out.data(), kBulkPiece);
    if (!write_ok) pair.server->Close();  // the reader would wait forever
    reader.join();
    if (!read_ok || !write_ok) {
      state.SkipWithError(read_ok ? "stream write failed" : "stream read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
}
// The same piece sizes as BM_RawBulk, so each row has its raw counterpart.
BENCHMARK(BM_MuxBulk)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawEcho100(benchmark::State& state) {
  RawPair pair;
  // One echo thread serves the whole run, so an iteration is a pure round trip, 100 bytes out and
  // 100 back, with no thread start in it.
  std::thread echo([&] {
    char buf[kEchoSize];
    while (RawReadExact(pair.fds[1], buf, kEchoSize) && RawWriteAll(pair.fds[1], buf, kEchoSize)) {
    }
  });
  char msg[kEchoSize] = {}, back[kEchoSize];
  for (auto _ : state) {
    if (!RawWriteAll(pair.fds[0], msg, kEchoSize) || !RawReadExact(pair.fds[0], back, kEchoSize)) {
      state.SkipWithError("socket echo failed");
      // Leaves the loop rather than the function, because the echo thread still has to be ended
      // and joined; destroying a joinable std::thread terminates the process.
      break;
    }
  }
  ::shutdown(pair.fds[0], SHUT_RDWR);
  // The shutdown makes the echo thread's read return 0, which ends its loop; without it this join
  // would not return.
  echo.join();
}
BENCHMARK(BM_RawEcho100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MuxEcho100(benchmark::State& state) {
  MuxPair pair;
  std::thread echo([&] {
    char buf[kEchoSize];
    while (StreamReadExact(*pair.accepted, buf, kEchoSize) &&
           WriteAll(*pair.accepted, buf, kEchoSize)) {
    }
  });
  char msg[kEchoSize] = {}, back[kEchoSize];
  for (auto _ : state) {
    if (!WriteAll(*pair.opened, msg, kEchoSize) ||
        !StreamReadExact(*pair.opened, back, kEchoSize)) {
      state.SkipWithError("stream echo failed");
      break;
    }
  }
  // Closing the sessions ends the echo thread's wait on its stream. The join must come before pair
  // goes away, as the thread uses pair.accepted.
  pair.client->Close();
  pair.server->Close();
  echo.join();
}
BENCHMARK(BM_MuxEcho100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace whk

BENCHMARK_MAIN();
