// Start-up of the real executable in a scratch working directory: the configuration
// messages on standard output, the exit status and the log directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

// Both prefixes are compared together with the reason that follows them, and no expected text ends
// in a line feed, so a trailing newline on standard output would fail the tests.
const std::string kOpenFailed = "No se pudo abrir el archivo de configuración: ";
const std::string kDecodeFailed = "No se pudo decodificar la configuración: ";

// Rows are filled by position: a row may stop after the status and take the defaults, but one that
// expects standard error text must first spell out false for the directory flag.
struct StartupCase {
  const char* name;
  // Content of webhooks.yaml; none: no such file.
  std::optional<std::string> config;
  std::string expected_stdout;
  int expected_status;
  // Makes webhooks.yaml a directory. Such a row must leave `config` unset, because a file already
  // written under that name would make mkdir fail.
  bool config_is_directory = false;
  std::string expected_stderr = "";
};

// A good configuration reaches the plugin server, which refuses to serve without the cookie.
const std::string kNotLaunchedByHost =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// A missing path counts as no directory, because stat fails; a symbolic link is followed to its
// target.
bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs the built executable inside `dir`, so its relative webhooks.yaml and logs paths land in
// that scratch directory. `args` follow the program path in argv.
testing::ProcessResult RunPlugin(const testing::TempDir& dir, std::vector<std::string> args = {}) {
  testing::ProcessOptions options;
  options.argv.push_back(WEBHOOKS_BINARY_DIR "/webhooks");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_dir = dir.path();
  // Configuration problems are reported before the cookie is looked at.
  options.removed_env = {"EVENT_PLUGIN"};
  // Bounds a run that would start serving instead of exiting; the helper then kills it and sets
  // timed_out.
  options.timeout = std::chrono::seconds(20);
  return testing::RunProcess(options);
}

TEST(StartupTest, ReportsConfigurationOutcome) {
  const std::vector<StartupCase> cases = {
      {"no configuration file", std::nullopt,
       kOpenFailed + "open webhooks.yaml: no such file or directory", 1},
      {"empty file", "", kDecodeFailed + "EOF", 1},
      {"blank lines only", "\n\n", kDecodeFailed + "EOF", 1},
      {"quoted expectCode", "targets:\n  - endpoint: http://a\n    expectCode: \"200\"\n",
       kDecodeFailed + "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `200` into int64",
       1},
      {"duplicate endpoint", "targets:\n  - endpoint: http://a\n    endpoint: http://b\n",
       kDecodeFailed +
           "yaml: unmarshal errors:\n  line 3: mapping key \"endpoint\" already defined at line 2",
       1},
      {"syntax error", "targets: a: b\n", kDecodeFailed + "yaml: line 1: illegal map value", 1},
      {"too many delivery workers", "delivery:\n  workers: 65\n",
       kDecodeFailed +
           "yaml: unmarshal errors:\n  line 2: invalid value !!int `65` for delivery.workers: "
           "want an integer from 1 to 64",
       1},
      {"unknown publisher", "rabbitmq:\n  publisher: pooled\n",
       kDecodeFailed + "yaml: unmarshal errors:\n  line 2: invalid value !!str `pooled` for "
                       "rabbitmq.publisher: want per-job or shared",
       1},
      {"good opt-in keys", "delivery: {workers: 64}\nrabbitmq: {publisher: shared}\n", "", 1, false,
       kNotLaunchedByHost},
      {"configuration path is a directory", std::nullopt,
       kDecodeFailed + "read webhooks.yaml: is a directory", 1, true},
      // A good file gets as far as the plugin server's cookie check (status 1, its message on
      // standard error, nothing on standard output).
      {"good file",
       "targets:\n"
       "  - endpoint: http://127.0.0.1:9/hook\n"
       "    headers: {Authorization: Bearer x}\n"
       "    expectcode: 200\n"
       "    events: [1001, alta]\n"
       "rabbitmq:\n"
       "  user: guest\n"
       "  pass: guest\n"
       "  url: amqp://127.0.0.1:5672/\n"
       "other: ignored\n",
       "", 1, false, kNotLaunchedByHost},
      {"no targets", "rabbitmq:\n  url: amqp://127.0.0.1:5672/\n", "", 1, false,
       kNotLaunchedByHost},
      {"malformed signing secret",
       "targets:\n  - endpoint: http://a\n    signing:\n      secret: topsecret\n",
       kDecodeFailed + "yaml: unmarshal errors:\n  line 4: signing.secret: must be whsec_ "
                       "followed by base64 key bytes",
       1},
      {"unknown metrics address", "metrics:\n  listen: metrics.example:9100\n",
       kDecodeFailed + "yaml: unmarshal errors:\n  line 2: metrics.listen: unknown address "
                       "\"metrics.example:9100\": want an IP address or localhost",
       1},
  };
  for (const StartupCase& c : cases) {
    // Puts the row's name into each failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // No value and an empty string are different cases: the first leaves no file and gives the
    // open error, the second writes an empty file and gives EOF.
    if (c.config) dir.WriteFile("webhooks.yaml", *c.config);
    if (c.config_is_directory) {
      // A directory can be opened for reading but not read, which is why this row expects the
      // decoding prefix and not the opening one.
      ASSERT_EQ(::mkdir((dir.path() + "/webhooks.yaml").c_str(), 0755), 0);
    }
    const testing::ProcessResult result = RunPlugin(dir);
    // These two are assertions because output and status mean nothing for a run that did not start
    // or was killed. They end the whole test, while the expectations below let the remaining rows
    // run.
    ASSERT_EQ(result.start_error, "");
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.stdout_text, c.expected_stdout);
    EXPECT_EQ(result.exit_status, c.expected_status);
    EXPECT_EQ(result.stderr_text, c.expected_stderr);
    // The log directory is prepared before the configuration is read.
    EXPECT_TRUE(IsDirectory(dir.path() + "/logs"));
  }
}

// Occupies a port with a real listener, points metrics.listen at it and expects start-up to end
// with the bind error. The empty standard error shows that the cookie check was not reached.
TEST(StartupTest, ABusyMetricsPortStopsStartUpBeforeAnythingRuns) {
  // Something already listens on the port.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  const int fd = listener.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still zero here, so the kernel picks a free one and the test needs no
  // fixed number.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  // Overwrites `address` with the bound one, which now holds the chosen port in network byte
  // order.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", "metrics:\n  listen: 127.0.0.1:" + port + "\n");
  // The listener must stay open during this run, or the plugin could bind the port.
  const testing::ProcessResult result = RunPlugin(dir);
  ::close(fd);
  EXPECT_EQ(result.stdout_text,
            "No se pudo iniciar el servidor de métricas: listen tcp 127.0.0.1:" + port +
                ": bind: address already in use");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stderr_text, "");  // the plugin server never ran
}

// The error still names webhooks.yaml although the arguments name other.yaml, and -h prints no
// help: the result equals that of a run without arguments and without a file.
TEST(StartupTest, IgnoresArguments) {
  testing::TempDir dir;
  const testing::ProcessResult result = RunPlugin(dir, {"--config", "other.yaml", "-h"});
  EXPECT_EQ(result.stdout_text, kOpenFailed + "open webhooks.yaml: no such file or directory");
  EXPECT_EQ(result.exit_status, 1);
}

// The marker file would be lost if start-up removed and recreated the directory. The cookie
// message proves that the run got past the log directory and the configuration before the marker
// is checked.
TEST(StartupTest, KeepsAnExistingLogDirectory) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/logs").c_str(), 0755), 0);
  dir.WriteFile("logs/keep.txt", "x");
  dir.WriteFile("webhooks.yaml", "targets: []\n");
  const testing::ProcessResult result = RunPlugin(dir);
  EXPECT_EQ(result.stderr_text, kNotLaunchedByHost);
  EXPECT_EQ(dir.ReadFile("logs/keep.txt"), "x");
}

}  // namespace
}  // namespace whk

namespace whk::testing {
namespace {

// The process helper itself, on the shell.
TEST(RunProcessTest, CapturesOutputStatusAndEnvironment) {
  ProcessOptions options;
  // Appended: assigning "/" trips GCC 12's false -Wrestrict at -O3.
  options.working_dir.push_back('/');
  // cat must reach the end of its input before pwd runs, so standard output is the whole input
  // followed by "/" and a line feed. `${HOME-unset}` gives "unset" when the variable is absent but
  // not when it is merely empty, so it tests real removal.
  options.argv = {"/bin/sh", "-c",
                  "cat; printf '%s|%s' \"$WHK_A\" \"${HOME-unset}\" >&2; pwd; exit 7"};
  // More than a Linux pipe holds by default (64 KiB), so a helper that wrote all input before
  // reading output would block forever against cat.
  options.stdin_text = std::string(200000, 'x');
  // The space in the value shows that it arrives as one piece.
  options.extra_env = {{"WHK_A", "a b"}};
  options.removed_env = {"HOME"};
  const ProcessResult result = RunProcess(options);
  EXPECT_EQ(result.start_error, "");
  EXPECT_EQ(result.stdout_text, std::string(200000, 'x') + "/\n");
  EXPECT_EQ(result.stderr_text, "a b|unset");
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_FALSE(result.timed_out);
}

// Covers a child killed at its time limit, a program that cannot be executed and a working
// directory that cannot be entered.
TEST(RunProcessTest, KillsOnTimeoutAndReportsStartFailures) {
  ProcessOptions slow;
  slow.argv = {"/bin/sh", "-c", "echo started; sleep 30"};
  // Long enough for the echo, far shorter than the sleep of 30 s.
  slow.timeout = std::chrono::milliseconds(300);
  const ProcessResult killed = RunProcess(slow);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // A child ended by a signal has no exit status, which the helper reports as -1.
  EXPECT_EQ(killed.exit_status, -1);
  // Output written before the kill is kept.
  EXPECT_EQ(killed.stdout_text, "started\n");

  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_EQ(RunProcess(missing).start_error,
            "exec /nonexistent/program: no such file or directory");

  ProcessOptions bad_dir;
  // The program itself is fine, so the directory is the cause of the failure.
  bad_dir.argv = {"/bin/true"};
  bad_dir.working_dir = "/nonexistent-dir";
  EXPECT_EQ(RunProcess(bad_dir).start_error, "chdir /nonexistent-dir: no such file or directory");
}

}  // namespace
}  // namespace whk::testing
