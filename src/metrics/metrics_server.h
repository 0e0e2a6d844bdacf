// MetricsServer: serves Metrics on GET /metrics over HTTP/1.1 at one listen address.
#pragma once

#include <memory>

#include "base/error.h"
#include "metrics/listen_address.h"
#include "metrics/metrics.h"

struct MHD_Daemon;

namespace whk {

// Listening from Start until destroyed; answers from a thread of its own. Any other path or
// method gets 404 or 405. Shares ownership of the Metrics.
class MetricsServer {
 public:
  // Binds and listens at `address` first, so that a busy port fails here with
  // "listen tcp <address>: <system description>" and nothing is left running.
  static Result<std::unique_ptr<MetricsServer>> Start(const ListenAddress& address,
                                                      std::shared_ptr<const Metrics> metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  const Metrics& metrics() const { return *metrics_; }

 private:
  explicit MetricsServer(std::shared_ptr<const Metrics> metrics) : metrics_(std::move(metrics)) {}

  const std::shared_ptr<const Metrics> metrics_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace whk
