// What all host connections of one plugin-server run share: the plugins, the redirected
// standard streams, the done signal and the launch-time text logger.
#pragma once

#include "base/mutex.h"
#include "eventplugin/launch_contract.h"
#include "logjson/text_logger.h"
#include "mux/config.h"
#include "pluginserver/stream_broker.h"
#include "pluginserver/stream_copy.h"

namespace whk {

// Fires once; waiting tasks wake and every later Wait returns at once. Thread-safe.
class DoneSignal {
 public:
  // Fires the signal if it is still armed; later calls do nothing.
  void Fire() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fired_) return;
    fired_ = true;
    cv_.NotifyAll();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!fired_) cv_.Wait(mu_);
  }
  bool fired() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fired_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// Read-only after serving starts, except the done signal and the carries (which have their
// own locks).
struct ServingState {
  PluginSet plugins;
  // Read ends of the pipes that stand in for standard output and standard error (non-blocking).
  int stdout_reader = -1;
  int stderr_reader = -1;
  // Output taken from those pipes that a connection ending under it did not deliver.
  PipeCarry stdout_carry;
  PipeCarry stderr_carry;
  DoneSignal done;
  // The plain-text framework lines, on the launch-time standard error.
  const TextLogger* log = nullptr;
  // The multiplexer settings of every host connection (the defaults; tests shorten times).
  MuxConfig mux_config;
  // The time limits of every connection's stream broker (the defaults; tests shorten them).
  StreamBrokerOptions broker_options;
};

}  // namespace whk
