// webhooks-host run as a user runs it, against the real webhooks executable. No target
// takes the events posted here, so no broker is needed (the consumer's first cycle is a
// minute away).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

// The macro supplies a string literal that is joined to the name at compile time, so the tests run
// the tool from the build directory.
const char kTool[] = WEBHOOKS_BINARY_DIR "/webhooks-host";

// The sole target takes alta, while the MySQL posts in these tests send baja; so nothing is
// published and the broker address is never needed for a reply.
const char kConfig[] =
    "targets:\n"
    "  - endpoint: http://127.0.0.1:9/hook\n"
    "    expectCode: 200\n"
    "    events: [alta]\n"
    "rabbitmq:\n"
    "  user: guest\n"
    "  pass: guest\n"
    "  url: 127.0.0.1:9\n";

// Runs the tool in `dir`; `wrapper` goes before the tool's path on the command line (a shell
// that redirects its output, say), with `env` added to its environment.
testing::ProcessResult RunTool(const testing::TempDir& dir, std::vector<std::string> args,
                               std::string stdin_text = "", std::vector<std::string> wrapper = {},
                               std::vector<std::pair<std::string, std::string>> env = {}) {
  testing::ProcessOptions o;
  o.argv = wrapper;
  // The wrapper's first word is a bare program name, so sh becomes /bin/sh. The tool's path and
  // arguments follow the wrapper, which is how a script given to sh -c sees the path as $0 and the
  // rest as "$@".
  if (!o.argv.empty()) o.argv[0] = "/bin/" + o.argv[0];
  o.argv.insert(o.argv.end(), {kTool, "--dir", dir.path()});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Temporary files land in the test's own directory, which lets the lingering test look there for
  // a leftover socket.
  o.extra_env = {{"TMPDIR", dir.path()}};
  o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
  // Drops plugin variables that the calling environment may hold, so that the result does not
  // depend on where the tests run.
  o.removed_env = {"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS", "EVENT_PLUGIN"};
  o.stdin_text = std::move(stdin_text);
  // Also the limit that the lingering test relies on to tell a tool that ended by itself from one
  // that was stopped.
  o.timeout = std::chrono::seconds(40);
  return testing::RunProcess(o);
}

TEST(HostTool, HelpDocumentsEveryCommandAndExitCode) {
  testing::TempDir dir;
  testing::ProcessResult r = RunTool(dir, {"--help"});
  EXPECT_EQ(r.exit_status, 0);
  // The trailing space in "post " and "pre " keeps post-activex and pre-activex from satisfying
  // them; "  3  " looks for an exit status set off in its own column.
  for (const char* word : {"ping", "quit", "post ", "pre ", "post-activex", "pre-activex",
                           "config-mysql", "config-activex", "events", "--plugin", "--dir", "--tls",
                           "--linger", "--body-file", "--version", "Exit status", "  3  "}) {
    EXPECT_NE(r.stdout_text.find(word), std::string::npos) << word;
  }
}

TEST(HostTool, VersionIsTheProjectVersion) {
  testing::TempDir dir;
  testing::ProcessResult r = RunTool(dir, {"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.stdout_text, "webhooks-host " + std::string(ProjectVersion()) + "\n");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(HostTool, UsageErrorsStartNothingAndExitTwo) {
  // No configuration is written here. A launch would therefore end in status 3, as the test of
  // failing configurations shows, so a 2 means the tool stopped at its arguments.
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
    // Tests the pointer and not the text, so the "empty" case still writes a file, one with no
    // content.
    if (c.config) dir.WriteFile("webhooks.yaml", c.config);
    testing::ProcessResult r = RunTool(dir, {"ping"});
    EXPECT_EQ(r.exit_status, 3) << c.name;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << c.name << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << c.name;
  }
}

TEST(HostTool, AMissingPluginExecutableIsANonStart) {
  testing::TempDir dir;
  // The configuration is valid, which leaves the absent executable as the reason for status 3.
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
    // Replaces just the command and keeps --tls in front when it is set, so quit runs in the same
    // mode as ping.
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
  // The pre and ActiveX commands may use alta, the subscribed type, because only the MySQL post
  // publishes jobs.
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
  // A body file that cannot be read counts as a usage error, status 2, and not as a failed call.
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

  // The event before the bad line still gets its result, with an empty id because it gave none;
  // the bad line turns the exit status into 1.
  r = RunTool(dir, {"events"}, "{\"type\":\"baja\"}\nnot json\n");
  EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "{\"line\":1,\"id\":\"\",\"ok\":true,\"reply\":\"\"}\n"
            "{\"line\":2,\"id\":\"\",\"ok\":false,\"error\":\"invalid JSON at offset 1: Invalid "
            "value.\"}\n");
}

// The pid of the running process whose executable is `path`, or -1.
pid_t FindProcess(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the string is built from the returned length. Entries
    // without a readable exe link, such as /proc/meminfo, give -1 and are passed over.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      found = static_cast<pid_t>(std::stol(entry->d_name));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Looks at the directory's direct entries only and does not go into subdirectories.
bool HasSocketFile(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_socket()) return true;
  }
  return false;
}

// Runs the tool with a long linger while a second thread waits for the right moment to kill the
// plugin. The tool must then end by itself, report the plugin's status and delete the socket file.
TEST(HostTool, ALingeringToolNoticesItsPluginDieAndRemovesItsSocket) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/webhooks.yaml") << kConfig;
  // A copy of the plugin under a name of its own, so the test kills only this one.
  const std::string plugin = dir.path() + "/doomed-plugin";
  std::filesystem::copy_file(WEBHOOKS_BINARY_DIR "/webhooks", plugin);

  // The tool's standard error goes to a file, so that the plugin is killed only once the tool
  // says it lingers (the command is done by then).
  const std::string log = dir.path() + "/tool.log";
  // Starts before the tool does, so at first the log may not exist; the stream then reads as empty
  // text and the loop tries again.
  std::thread killer([&] {
    for (int i = 0; i < 400; ++i) {  // the launch takes well under these 20 s
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const pid_t pid = FindProcess(plugin);
      // Both conditions are needed: the process exists before the ping is answered, and a kill
      // that early would test a failed command and not a lingering tool.
      if (pid > 0 && text.find("lingering") != std::string::npos) {
        ::kill(pid, SIGKILL);
        return;
      }
      // 400 rounds of 50 ms make the 20 s. If the moment never comes, the thread just ends, the
      // join below still returns, and the tool runs into its time limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Lingering for an hour: only noticing the death ends the tool within the run limit.
  testing::ProcessResult r =
      RunTool(dir, {"--plugin", plugin, "--linger", "3600", "ping"}, "",
              {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$TOOL_LOG\""}, {{"TOOL_LOG", log}});
  // The thread uses log and plugin by reference, so it must finish before they go out of scope.
  killer.join();
  std::ifstream in(log);
  // The shell sent standard error to the file, so the log's text takes the place of what the run
  // captured and the checks below can read it as usual.
  r.stderr_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 5) << r.stderr_text;
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_NE(r.stderr_text.find("the plugin ended on its own with status 137"), std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("removed the socket file " + dir.path()), std::string::npos)
      << r.stderr_text;
  // Looks at the directory itself, so the message about the removal is not the only evidence.
  EXPECT_FALSE(HasSocketFile(dir.path()));
}

}  // namespace
}  // namespace whk
