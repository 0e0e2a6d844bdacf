// Throughput and round trip of one multiplexed stream against the raw socket pair under it.
// Build and run: ninja -C build bench && build/mux_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"

namespace whk {
namespace {

constexpr size_t kBulkPerIteration = 16 * 1024 * 1024;
constexpr size_t kEchoSize = 100;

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
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool StreamReadExact(MuxStream& stream, char* data, size_t size) {
  while (size > 0) {
    IoResult r = stream.Read(data, size);
    if (r.error && r.count == 0) return false;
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
  int fds[2];
};

struct MuxPair {
  MuxPair() {
    auto conns = SocketPairConns();
    MuxConfig config;
    config.enable_keepalive = false;
    server = std::move(MuxSession::Accepting(std::move(conns->first), config).value());
    client = std::move(MuxSession::Opening(std::move(conns->second), config).value());
    opened = client->OpenStream().value();
    accepted = server->AcceptStream().value();
  }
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
    std::thread reader([&] {
      for (size_t got = 0; got < kBulkPerIteration; got += kBulkPiece)
        RawReadExact(pair.fds[1], in.data(), kBulkPiece);
    });
    for (size_t sent = 0; sent < kBulkPerIteration; sent += kBulkPiece)
      RawWriteAll(pair.fds[0], out.data(), kBulkPiece);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
}
BENCHMARK(BM_RawBulk)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MuxBulk(benchmark::State& state) {
  const size_t kBulkPiece = static_cast<size_t>(state.range(0));
  MuxPair pair;
  std::vector<char> out(kBulkPiece, 'x'), in(kBulkPiece);
  for (auto _ : state) {
    std::thread reader([&] {
      for (size_t got = 0; got < kBulkPerIteration; got += kBulkPiece)
        StreamReadExact(*pair.accepted, in.data(), kBulkPiece);
    });
    for (size_t sent = 0; sent < kBulkPerIteration; sent += kBulkPiece)
      pair.opened->Write(out.data(), kBulkPiece).error.IgnoreError();
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkPerIteration));
}
BENCHMARK(BM_MuxBulk)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawEcho100(benchmark::State& state) {
  RawPair pair;
  std::thread echo([&] {
    char buf[kEchoSize];
    while (RawReadExact(pair.fds[1], buf, kEchoSize) && RawWriteAll(pair.fds[1], buf, kEchoSize)) {
    }
  });
  char msg[kEchoSize] = {}, back[kEchoSize];
  for (auto _ : state) {
    RawWriteAll(pair.fds[0], msg, kEchoSize);
    RawReadExact(pair.fds[0], back, kEchoSize);
  }
  ::shutdown(pair.fds[0], SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_RawEcho100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MuxEcho100(benchmark::State& state) {
  MuxPair pair;
  std::thread echo([&] {
    char buf[kEchoSize];
    while (StreamReadExact(*pair.accepted, buf, kEchoSize) &&
           !pair.accepted->Write(buf, kEchoSize).error) {
    }
  });
  char msg[kEchoSize] = {}, back[kEchoSize];
  for (auto _ : state) {
    pair.opened->Write(msg, kEchoSize).error.IgnoreError();
    StreamReadExact(*pair.opened, back, kEchoSize);
  }
  pair.client->Close();
  pair.server->Close();
  echo.join();
}
BENCHMARK(BM_MuxEcho100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace whk

BENCHMARK_MAIN();
