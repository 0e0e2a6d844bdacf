#include "pluginserver/stream_broker.h"

#include <utility>

namespace whk {

StreamBroker::StreamBroker(MuxSession& session, StreamBrokerOptions options)
    : session_(session), options_(options) {}

StreamBroker::~StreamBroker() {
  Stop();
  if (accept_.joinable()) accept_.join();
  // tasks_ is destroyed next and waits for the tasks.
}

void StreamBroker::Start() { accept_ = std::thread(&StreamBroker::AcceptLoop, this); }

uint32_t StreamBroker::NextId() { return ++next_id_; }

bool StreamBroker::Run(std::function<void()> task) { return tasks_.Run(std::move(task)); }

void StreamBroker::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  cv_.NotifyAll();
}

size_t StreamBroker::PendingCount() const {
  MutexLock lock(mu_);
  return table_.size();
}

void StreamBroker::AcceptLoop() {
  for (;;) {
    Result<std::shared_ptr<MuxStream>> stream = session_.AcceptStream();
    if (!stream.ok()) return;  // the session has ended
    // The id is read on a task of its own, so that a slow stream holds up no other.
    std::shared_ptr<MuxStream> s = std::move(stream.value());
    if (!tasks_.Run([this, s]() mutable { Receive(std::move(s)); })) s->Close().IgnoreError();
  }
}

void StreamBroker::ForgetLocked(uint32_t id, const std::shared_ptr<Pending>& entry) {
  auto it = table_.find(id);
  if (it != table_.end() && it->second == entry) table_.erase(it);
}

void StreamBroker::Receive(std::shared_ptr<MuxStream> stream) {
  // 1. The id: 4 bytes, little-endian.
  char preamble[4];
  size_t got = 0;
  stream->SetReadDeadline(MuxClock::now() + options_.preamble_timeout);
  while (got < sizeof preamble) {
    IoResult r = stream->Read(preamble + got, sizeof preamble - got);
    got += r.count;
    if (r.error && got < sizeof preamble) break;
  }
  stream->SetReadDeadline(std::nullopt);
  if (got < sizeof preamble) {
    stream->Close().IgnoreError();
    return;
  }
  const uint32_t id = DecodeBrokerId(preamble);

  // 2. and 3. Into the id's slot, without waiting. A slot holds one stream: a further stream
  // for the same id is closed at once.
  MutexLock lock(mu_);
  std::shared_ptr<Pending>& found = table_[id];
  if (found == nullptr) found = std::make_shared<Pending>();
  const std::shared_ptr<Pending> entry = found;
  if (entry->arrived || stopping_) {
    lock.Unlock();
    stream->Close().IgnoreError();
    return;
  }
  entry->arrived = true;
  entry->slot = std::move(stream);
  cv_.NotifyAll();

  // 4. Watch: until the stream is taken or the time-out passes; then the entry goes, and a
  // stream nobody took is closed.
  const auto watch_end = std::chrono::steady_clock::now() + options_.watch_timeout;
  while (!entry->taken && !stopping_) {
    if (!cv_.WaitUntil(mu_, watch_end)) break;
  }
  ForgetLocked(id, entry);
  std::shared_ptr<MuxStream> unclaimed = std::move(entry->slot);
  lock.Unlock();
  if (unclaimed != nullptr) unclaimed->Close().IgnoreError();
}

Result<std::shared_ptr<MuxStream>> StreamBroker::Claim(uint32_t id) {
  MutexLock lock(mu_);
  std::shared_ptr<Pending>& found = table_[id];
  if (found == nullptr) found = std::make_shared<Pending>();
  const std::shared_ptr<Pending> entry = found;
  const auto claim_end = std::chrono::steady_clock::now() + options_.claim_timeout;
  while (entry->slot == nullptr && !stopping_) {
    if (!cv_.WaitUntil(mu_, claim_end)) break;
  }
  if (entry->slot == nullptr) {
    ForgetLocked(id, entry);
    return Error::New(std::string(stopping_ ? kBrokerStoppedText : kBrokerAcceptTimeoutText));
  }
  std::shared_ptr<MuxStream> stream = std::move(entry->slot);
  entry->taken = true;
  cv_.NotifyAll();
  lock.Unlock();

  const std::string echo = EncodeBrokerId(id);
  if (Error failed = stream->Write(echo.data(), echo.size()).error) {
    stream->Close().IgnoreError();
    return failed;
  }
  return stream;
}

}  // namespace whk
