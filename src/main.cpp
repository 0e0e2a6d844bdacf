// Entry of the webhooks plugin executable: reads webhooks.yaml from the working directory,
// builds the WebHook, starts the queue consumer and hands control to the plugin server.
// Arguments are ignored. Configuration failures print one message on standard output
// (where the host expects the handshake line) with no line end, and exit with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "base/error.h"
#include "base/fd_write.h"
#include "config/config_file.h"
#include "delivery/day_log.h"
#include "delivery/deliveries.h"
#include "http/delivery_client.h"
#include "http/proxy_settings.h"
#include "jobqueue/broker_nodes.h"
#include "logjson/framework_logger.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "pluginserver/plugin_server.h"
#include "webhooks/rabbitmq.h"
#include "webhooks/webhook.h"

namespace {

// The application protocol version this plugin serves.
constexpr int kProtocolVersion = 2;

constexpr std::string_view kMetricsFailed = "No se pudo iniciar el servidor de métricas: ";

// Writes a start-up message straight to standard output (no buffering, no line end).
int Fail(std::string_view prefix, const std::string& text) {
  std::string message(prefix);
  message += text;
  whk::IgnoreResult(whk::WriteAll(STDOUT_FILENO, message));
  return 1;
}

}  // namespace

int main() {
  // The day-file logs under ./logs, with the real clock; the directory exists before
  // anything can write a day file.
  const auto day_log = std::make_shared<const whk::DayLog>(whk::RealEnv());
  day_log->PrepareDirectory();

  // The start-up message of a file that cannot be read or decoded is the error's text.
  whk::Result<whk::Config> config = whk::LoadConfigFile(".");
  if (!config.ok()) return Fail("", config.error().text());

  // With `rabbitmq.tls` on, its files are read now: one that cannot be used ends start-up with
  // a message naming it (never its contents), before anything connects.
  if (config->RabbitMQ.Tls.Enabled) {
    whk::Result<std::shared_ptr<const whk::BrokerTransport>> transport =
        whk::SettingsTransport(config->RabbitMQ);
    if (!transport.ok()) return Fail("", transport.error().text());
  }

  // Metrics exist only when `metrics.listen` is set. The endpoint listens before anything
  // else starts, so a busy port ends start-up with nothing half-running. The server stops
  // when the entry returns; the Metrics stay with the tasks that still record into them.
  std::shared_ptr<whk::Metrics> metrics;
  std::unique_ptr<whk::MetricsServer> metrics_server;
  if (config->Metrics) {
    metrics = std::make_shared<whk::Metrics>();
    whk::Result<std::unique_ptr<whk::MetricsServer>> server =
        whk::MetricsServer::Start(config->Metrics->Listen, metrics);
    if (!server.ok()) return Fail(kMetricsFailed, server.error().text());
    metrics_server = std::move(server).value();
  }

  // The WebHook's logger writes to the standard error of start-up time: a duplicate keeps
  // that target after the plugin server redirects descriptor 2 to the host link. The
  // duplicate stays open for the life of the process.
  int log_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (log_fd < 0) log_fd = STDERR_FILENO;
  auto logger = std::make_shared<whk::FrameworkLogger>(log_fd, whk::LogLevel::kTrace);
  if (config->RabbitMQ.Tls.Enabled && !config->RabbitMQ.Tls.Verify) {
    logger->Warn(whk::kUnverifiedTlsWarning);
  }

  // The one HTTP client of every delivery, with the proxy settings of the environment the
  // process started with and the address guard of the delivery section. The consumer's
  // Deliveries share its ownership, so it outlives main's return.
  whk::DeliveryClientOptions client_options;
  client_options.proxy = whk::ProxySettings::FromEnvironment();
  client_options.address_guard = config->Guard;
  auto client = std::make_shared<whk::DeliveryClient>(std::move(client_options));

  // The broker record: the rabbitmq section, the retry mode and the number of jobs in flight;
  // it also consumes the queue.
  auto broker = std::make_shared<whk::RabbitMQ>(config->RabbitMQ, whk::RealEnv(), day_log,
                                                whk::RabbitMQTimings(), config->Delivery, metrics);
  // The consumer's side: each target's policy, built once, and the attempts.
  auto deliveries =
      std::make_shared<whk::Deliveries>(config->Targets, std::move(client), day_log, metrics);
  auto webhook = std::make_shared<whk::WebHook>(logger, std::move(*config), broker, metrics);

  // The consumer task runs for the life of the process; it waits before its first broker
  // connection, so in practice it writes nothing before the handshake. Returning from main
  // ends it wherever it stands (a job in delivery stays unacknowledged and is redelivered).
  std::thread([broker, deliveries] { broker->ReceiveJobs(*deliveries); }).detach();

  // The plugin server serves the WebHook as the plugin "eventos" until the host asks the
  // plugin to quit; its result is the exit status.
  const whk::PluginSet plugins{{std::string(whk::kEventPluginName), webhook}};
  const whk::HandshakeSettings settings{static_cast<unsigned>(kProtocolVersion),
                                        std::string(whk::kCookieKey),
                                        std::string(whk::CookieValue())};
  const int status = whk::ServePlugin(settings, plugins);

  // Returning ends the process and any task still running.
  return status;
}
