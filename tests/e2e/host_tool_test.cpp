// webhooks-host run as a user runs it, against the real webhooks executable. No target
// takes the events posted here, so no broker is needed (the consumer's first cycle is a
// minute away).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

const char kTool[] = WEBHOOKS_BINARY_DIR "/webhooks-host";

const char kConfig[] =
    "targets:\n"
    "  - endpoint: http://127.0.0.1:9/hook\n"
    "    expectCode: 200\n"
    "    events: [alta]\n"
    "rabbitmq:\n"
    "  user: guest\n"
    "  pass: guest\n"
    "  url: 127.0.0.1:9\n";

testing::ProcessResult RunTool(const testing::TempDir& dir, std::vector<std::string> args,
                               std::string stdin_text = "") {
  testing::ProcessOptions o;
  o.argv = {kTool, "--dir", dir.path()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {{"TMPDIR", dir.path()}};
  o.removed_env = {"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS", "EVENT_PLUGIN"};
  o.stdin_text = std::move(stdin_text);
  o.timeout = std::chrono::seconds(40);
  return testing::RunProcess(o);
}

TEST(HostTool, HelpDocumentsEveryCommandAndExitCode) {
  testing::TempDir dir;
  testing::ProcessResult r = RunTool(dir, {"--help"});
  EXPECT_EQ(r.exit_status, 0);
  for (const char* word : {"ping", "quit", "post ", "pre ", "post-activex", "pre-activex",
                           "config-mysql", "config-activex", "events", "--plugin", "--dir", "--tls",
                           "--linger", "--body-file", "Exit status", "  3  "}) {
    EXPECT_NE(r.stdout_text.find(word), std::string::npos) << word;
  }
}

TEST(HostTool, UsageErrorsStartNothingAndExitTwo) {
  testing::TempDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {},
           {"launch"},
           {"--bogus", "ping"},
           {"post"},
           {"post", "--type"},
           {"post", "--type", "alta", "--body", "x", "--body-file", "f"},
           {"ping", "extra"},
           {"--linger", "x", "ping"}}) {
    testing::ProcessResult r = RunTool(dir, args);
    EXPECT_EQ(r.exit_status, 2) << args.size() << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("webhooks-host: "), std::string::npos);
  }
}

TEST(HostTool, APluginThatFailsItsConfigurationShowsItsMessage) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    const char* message;
  };
  const Case cases[] = {
      {"missing", nullptr,
       "plugin did not start: No se pudo abrir el archivo de configuración: open webhooks.yaml: "
       "no such file or directory"},
      {"empty", "", "plugin did not start: No se pudo decodificar la configuración: EOF"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.config) dir.WriteFile("webhooks.yaml", c.config);
    testing::ProcessResult r = RunTool(dir, {"ping"});
    EXPECT_EQ(r.exit_status, 3) << c.name;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << c.name << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << c.name;
  }
}

TEST(HostTool, AMissingPluginExecutableIsANonStart) {
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", kConfig);
  testing::ProcessResult r = RunTool(dir, {"--plugin", dir.path() + "/none", "ping"});
  EXPECT_EQ(r.exit_status, 3) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("webhooks-host: "), std::string::npos);
  EXPECT_EQ(r.stdout_text, "");
}

TEST(HostTool, PingAndQuitPlainAndWithMutualTls) {
  for (bool tls : {false, true}) {
    testing::TempDir dir;
    dir.WriteFile("webhooks.yaml", kConfig);
    std::vector<std::string> args;
    if (tls) args.push_back("--tls");
    args.push_back("ping");
    testing::ProcessResult r = RunTool(dir, args);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "pong\n");
    args.back() = "quit";
    r = RunTool(dir, args);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST(HostTool, CommandsReachTheEventOperations) {
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", kConfig);
  dir.WriteFile("body.json", "{\"id\":7}");
  const std::vector<std::vector<std::string>> commands = {
      {"post", "--type", "baja", "--id", "7", "--body-file", dir.path() + "/body.json"},
      {"pre", "--type", "alta", "--id", "7", "--body", "x"},
      {"post-activex", "--type", "alta"},
      {"pre-activex", "--type", "alta"},
      {"config-mysql", "--user", "u", "--host", "h", "--port", "3306", "--name", "db"},
      {"config-activex", "--text", "cfg"},
  };
  for (const std::vector<std::string>& c : commands) {
    testing::ProcessResult r = RunTool(dir, c);
    EXPECT_EQ(r.exit_status, 0) << c[0] << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "ok\n") << c[0];
  }
  testing::ProcessResult r =
      RunTool(dir, {"post", "--type", "baja", "--body-file", dir.path() + "/none"});
  EXPECT_EQ(r.exit_status, 2);
}

TEST(HostTool, EventsGiveOneResultLinePerEventAndFailOnABadOne) {
  testing::TempDir dir;
  dir.WriteFile("webhooks.yaml", kConfig);
  testing::ProcessResult r = RunTool(dir, {"events"},
                                     "{\"type\":\"baja\",\"id\":1,\"body\":{\"a\":1}}\n"
                                     "\n"
                                     "{\"type\":\"baja\",\"id\":\"2\"}\r\n");
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "{\"line\":1,\"id\":\"1\",\"ok\":true,\"reply\":\"\"}\n"
            "{\"line\":3,\"id\":\"2\",\"ok\":true,\"reply\":\"\"}\n");

  r = RunTool(dir, {"events"}, "{\"type\":\"baja\"}\nnot json\n");
  EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "{\"line\":1,\"id\":\"\",\"ok\":true,\"reply\":\"\"}\n"
            "{\"line\":2,\"id\":\"\",\"ok\":false,\"error\":\"invalid JSON at offset 1: Invalid "
            "value.\"}\n");
}

}  // namespace
}  // namespace whk
