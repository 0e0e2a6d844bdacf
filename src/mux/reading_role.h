// ReadingRole: who reads a session's connection, and when. Internal to mux.
//
// One task at a time holds the reading role: it alone reads frames from the connection and
// hands them to their streams (through the session's frame handling). On a plain socket the
// role goes to whoever needs input: a stream task waiting for data (or for send window) takes
// it and waits on the socket itself, so the frame it waits for wakes it directly instead of
// waking the session's reader task, which would then have to wake it in turn (each hand-over
// between sleeping tasks costs tens of microseconds on a virtual machine). The reader task
// takes the role whenever no stream task holds it, so frames nobody waits for (pings, window
// updates, new streams, data for streams not being read) are handled as before. On
// connections that keep bytes of their own (TLS, no descriptor to poll) the reader task always
// holds the role and waits in the connection's own Read.
//
// The rules:
//  - Holding: the role is taken only when free; its holder alone uses the read buffer.
//  - Releasing: a holder releases the role only with nothing left in the read buffer, so
//    whoever takes it next finds the socket itself telling whether input is there. A stream
//    task releases it as soon as what it waits for may hold, its deadline passes, the session
//    ends, or a newer task asked for it.
//  - Taking over: a stream task that finds the role held asks for it; the newest asker wins,
//    since it is the one most likely to be answered next (a caller that has just sent a
//    request, a server that has just taken a call). The holder's poll is interrupted, it
//    releases the role and wakes the asker, which then competes for the free role like anyone
//    else (the role is freed, not handed over, since tasks may share the asker's wake-up).
//    A holder that gave the role up to a newer task leaves it to that task.
//  - Interrupting: a stream task waiting on the socket stops waiting when its stream is woken
//    (InterruptIfPolling: data, window, close, a deadline change) or when a task asks for the
//    role; the reader task's poll is kicked when a stream task takes the role, so that two
//    tasks are never woken by one frame. Session shutdown wakes the reader task (OnShutdown);
//    it closes the connection, which ends any poll on it.
//
// Locks: the role's lock is never held while another lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "base/wake_signal.h"
#include "mux/config.h"
#include "mux/stream.h"

namespace whk {

class MuxSessionCore;

class ReadingRole {
 public:
  // `session` handles the frames read; `poll_fd` is the connection's descriptor, or -1 when
  // the reader task always reads (see above).
  ReadingRole(MuxSessionCore& session, int poll_fd);
  ReadingRole(const ReadingRole&) = delete;
  ReadingRole& operator=(const ReadingRole&) = delete;

  // The reader task's body: reads until the session ends (and ends it on a read error).
  void RunReader() EXCLUDES(mu_);

  // Waits until `ready(*stream)` may hold (`signal` is the stream's wake-up for it), reading
  // and handling frames meanwhile when it can take the reading role, or until `deadline`. True
  // when the caller should look again at what it waits for; false when the deadline passed.
  bool WaitReading(MuxStream* stream, WakeSignal& signal, bool (*ready)(MuxStream&),
                   MuxDeadline deadline) EXCLUDES(mu_);

  // `stream` has been woken: when its task is waiting on the socket, it stops waiting.
  void InterruptIfPolling(const MuxStream* stream) {
    if (!interrupt_fd_ || poller_.load(std::memory_order_seq_cst) != stream) return;
    Interrupt();
  }

  // The session has ended: the reader task stops waiting for the role.
  void OnShutdown() { role_free_.Notify(); }

 private:
  // Whether stream tasks may take turns (the connection can be polled).
  bool TakingTurns() const { return poll_fd_ >= 0 && interrupt_fd_ && reader_kick_fd_; }
  // The reader task on a connection that can be polled: with the role taken whenever free.
  void RunReaderTakingTurns() EXCLUDES(mu_);
  bool TryTake() EXCLUDES(mu_);
  // Gives the role up and wakes the stream task that asked for it, if any.
  void Release() EXCLUDES(mu_);
  // Ends the wait on the socket of the stream task holding the role.
  void Interrupt();

  MuxSessionCore& session_;
  const int poll_fd_;
  UniqueFd interrupt_fd_;    // eventfd ending a stream task's wait on the socket
  UniqueFd reader_kick_fd_;  // eventfd ending the reader task's wait on the socket
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  // The wake-up of the newest task that asked for the role. The role is not handed to it but
  // freed and the task woken, since other tasks may share that wake-up (two readers of one
  // stream) and take it first; whoever then comes takes the free role.
  WakeSignal* takeover_by_ GUARDED_BY(mu_) = nullptr;
  bool reader_polling_ GUARDED_BY(mu_) = false;  // the reader task watches the socket
  bool reader_asleep_ GUARDED_BY(mu_) = false;   // ... or waits for a release, unlimited
  uint64_t takes_ GUARDED_BY(mu_) = 0;           // times the role was taken
  WakeSignal role_free_;         // the reader task: the role was released, or the session ended
  // How often the reader task looks whether the role is free while stream tasks hold it.
  static constexpr std::chrono::milliseconds kReaderRecheck{5};
  std::atomic<const MuxStream*> poller_{nullptr};  // the stream whose task waits on the socket
};

}  // namespace whk
