// Command line parsing, the launch, one command, and the quit. Signals: SIGINT and SIGTERM
// reach a watcher task through a pipe; it asks the plugin to quit so that no plugin process
// outlives the tool.
#include "hosttool/host_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_write.h"
#include "base/mutex.h"
#include "base/version.h"
#include "hosttool/event_line.h"
#include "hosttool/output_prefixer.h"
#include "pluginhost/plugin_host.h"

namespace whk {

namespace {

// How long the tool waits for the plugin's exit after Control.Quit.
constexpr std::chrono::seconds kQuitWait{20};
// How often the plugin's launch-time standard error is checked for new bytes.
constexpr std::chrono::milliseconds kStderrPoll{100};
// How often a lingering tool looks whether the plugin has ended on its own.
constexpr std::chrono::milliseconds kLingerPoll{100};

const char kUsage[] = R"(usage: webhooks-host [OPTIONS] COMMAND [COMMAND OPTIONS]

Launches a plugin executable as its host does (cookie in the environment, handshake line,
Unix socket, multiplexed RPC link), runs one COMMAND, asks the plugin to quit and waits for
its exit. The plugin's output goes to this tool's standard error, one prefix per source:
  [plugin]         launch-time standard error (diagnostic JSON lines, interrupt notices)
  [plugin stdout]  forwarded standard output (e.g. day-file fallback lines)
  [plugin stderr]  forwarded standard error (link diagnostics)
Results go to standard output.

Options:
  --plugin PATH     plugin executable (default: the "webhooks" binary next to this tool)
  --dir DIR         working directory of the plugin, holding webhooks.yaml (default: .)
  --tls             ask for automatic mutual TLS (a fresh host certificate is generated)
  --cookie VALUE    cookie value set in EVENT_PLUGIN (default: this build's value)
  --linger SECONDS  keep the plugin running this long after the command (its consumer
                    runs meanwhile; Ctrl-C ends the wait), then quit
  -h, --help        this text
  --version         the version of this tool

Commands:
  ping              Control.Ping; prints "pong"
  quit              launch, then quit at once (checks that the plugin starts and ends)
  post  --type T --id ID [--body TEXT | --body-file FILE] [--processing P]
                    PostEventoMySql: queues one job per target subscribed to T.
                    Prints the reply ("ok" when empty). Default processing: mysql
  pre   (options as post)          PreEventoMySql
  post-activex (options as post)   PostEventoActivex
  pre-activex  (options as post)   PreEventoActivex
  config-mysql [--user U] [--password-env VAR] [--host H] [--port P] [--name N]
                    SetConfigMySQL; the password is read from environment variable VAR
                    so that it never shows on a command line
  config-activex [--text TEXT]     SetConfigActivex
  events            reads JSON lines on standard input, one PostEventoMySql each:
                      {"type":"alta","id":17,"body":{"a":1},"processing":"mysql"}
                    "type" is required; "id" is a string or integer; "body" a string
                    (sent as is) or any JSON value (sent as compact JSON). Blank lines are
                    skipped. Prints one result line per event:
                      {"line":1,"id":"17","ok":true,"reply":""}
                      {"line":2,"id":"","ok":false,"error":"..."}

Exit status:
  0  success
  1  a call failed (events: at least one event failed or was not valid)
  2  usage error, or a body file that cannot be read
  3  the plugin did not start (its message is printed) or the link failed
  4  the plugin did not end with status 0 after quit
  5  the plugin ended on its own before it was asked to quit (killed, crashed); a socket
     file it left behind is removed
)";

// The command line after parsing. An empty plugin means the one next to this tool, an unset cookie
// leaves the host library's default in place (which a given but empty value does not), and a
// linger_s of 0 skips the wait.
struct Options {
  std::string plugin;
  std::string dir = ".";
  bool tls = false;
  std::optional<std::string> cookie;
  int linger_s = 0;
  std::string command;
  std::vector<std::string> command_args;
};

// Hands back the exit code so that a caller can report and leave in one return statement.
int UsageError(const std::string& text) {
  std::cerr << "webhooks-host: " << text << "\nTry 'webhooks-host --help'.\n";
  return kExitUsage;
}

std::string SiblingPlugin(const std::string& self_path) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. When the
  // link cannot be read, self_path takes its place.
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : self_path;
  size_t slash = self.rfind('/');
  // For "/opt/bin/webhooks-host" this gives "/opt/bin/webhooks". A bare name without a slash gives
  // just "webhooks".
  return slash == std::string::npos ? "webhooks" : self.substr(0, slash + 1) + "webhooks";
}

// Parses "--key value" pairs of a command against `known`; flags are not used by commands.
bool ParsePairs(const std::vector<std::string>& args, const std::vector<std::string>& known,
                std::map<std::string, std::string>& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& key = args[i];
    bool found = false;
    for (const std::string& k : known) found = found || k == key;
    if (!found) {
      error = "unknown option " + key;
      return false;
    }
    if (i + 1 >= args.size()) {
      error = "option " + key + " needs a value";
      return false;
    }
    // The value is taken as it stands, even if it looks like an option: "--body --id" sets the
    // body to "--id". A repeated key keeps its last value.
    out[key] = args[++i];
  }
  return true;
}

// Signal delivery to the watcher task.
int g_signal_pipe[2] = {-1, -1};
// Does nothing but write one byte, because very few functions may be called inside a signal
// handler; the real work is left to WatchSignals. Session's destructor calls it too, to wake that
// thread.
void OnSignal(int) {
  const char c = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

// Owns the launched plugin and the two threads around it: poller_ copies launch-time standard
// error and signals_ reacts to interrupts. Start must succeed before host(), Linger or QuitAndWait
// is used, since they go through host_. On an interrupt the watcher ends the whole process itself,
// so the main thread may never return from its current call.
class Session {
 public:
  explicit Session(const Options& o)
      : out_(STDERR_FILENO, "[plugin stdout] "),
        err_(STDERR_FILENO, "[plugin stderr] "),
        launch_err_(STDERR_FILENO, "[plugin] "),
        options_(o) {}

  ~Session() {
    // The order matters. stop_ is set first so that both threads see it once they wake, and both
    // are joined before host_ is released, because they use the plugin through it.
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    if (signals_.joinable()) {
      // The watcher is blocked in read, and this byte lets it go on, find stop_ set and return.
      OnSignal(0);
      signals_.join();
    }
    host_.reset();
  }

  // Launches and connects; prints the failure and returns its exit code.
  int Start() {
    PluginHostOptions po;
    po.executable = options_.plugin;
    po.work_dir = options_.dir;
    // Assigned only when --cookie was given, so that otherwise the default in PluginHostOptions
    // applies.
    if (options_.cookie) po.cookie_value = *options_.cookie;
    po.mutual_tls = options_.tls;
    // These callbacks use members of this Session, so the host must not outlive them; the
    // destructor releases host_ before any member is destroyed.
    po.on_stdout = [this](std::string_view b) { out_.Write(b); };
    po.on_stderr = [this](std::string_view b) { err_.Write(b); };
    // Signals are caught from before the launch, so that an interrupt during the handshake
    // still ends the plugin (once it is connected) instead of leaving it behind.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
      // Reached only if the pipe was made. Without it no handler is installed, and both signals
      // keep the effect they had before.
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      ::sigaction(SIGINT, &sa, nullptr);
      ::sigaction(SIGTERM, &sa, nullptr);
      signals_ = std::thread([this] { WatchSignals(); });
    }
    Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(std::move(po));
    // The watcher may already be running at this point; the destructor stops it after this return.
    if (!launched.ok()) {
      std::cerr << "webhooks-host: " << launched.error().text() << "\n";
      return kExitNoStart;
    }
    host_ = std::move(launched.value());
    // Started only now because Drain reads through host_, which is empty until the line above.
    poller_ = std::thread([this] { PollLaunchStderr(); });
    // Published last. The watcher waits for this atomic pointer and never reads host_, which this
    // thread may be writing at that moment.
    ready_ = host_.get();
    return kExitOk;
  }

  PluginHost& host() { return *host_; }
  bool interrupted() const { return interrupted_; }

  // Waits up to `seconds`, ending early on a signal or when the plugin ends on its own.
  void Linger(int seconds) {
    std::cerr << "webhooks-host: lingering for " << seconds
              << " s (Ctrl-C quits the plugin sooner)\n";
    // The steady clock keeps the wait right even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!interrupted_ && std::chrono::steady_clock::now() < until) {
      // Doubles as the pause between two looks, waiting up to 100 ms for the plugin's exit. If it
      // has ended, QuitAndWait finds that out again and reports it.
      if (host_->WaitExit(kLingerPoll).has_value()) return;
    }
  }

  int QuitAndWait() {
    // A plugin that is gone already cannot be asked to quit: say so, and clean up after it.
    if (std::optional<int> ended = host_->WaitExit(std::chrono::milliseconds(0))) {
      // Brings out the plugin's last words before the tool's own message about its end.
      Drain();
      std::cerr << "webhooks-host: the plugin ended on its own with status " << *ended
                << " before it was asked to quit\n";
      RemoveLeftSocket();
      return kExitPluginDied;
    }
    // A failed request is reported but does not settle the outcome; the exit status below does.
    if (Error e = host_->Quit()) {
      std::cerr << "webhooks-host: quit: " << e.text() << "\n";
    }
    std::optional<int> status = host_->WaitExit(kQuitWait);
    Drain();
    // An empty optional also differs from 0, so this covers both a plugin that did not end within
    // the wait and one that ended with another status.
    if (status != 0) {
      std::cerr << "webhooks-host: plugin "
                << (status ? "ended with status " + std::to_string(*status) : "did not end")
                << " after quit\n";
      // Without a status the plugin may still be running and using its socket, so the file is left
      // alone.
      if (status) RemoveLeftSocket();
      return kExitBadQuit;
    }
    return kExitOk;
  }

 private:
  // A plugin that ends in order removes its socket file; one that was killed leaves it. Only
  // a socket at the path of its own handshake line is removed, never anything else.
  void RemoveLeftSocket() {
    const std::string& path = host_->handshake().address;
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link at this path is not taken for a socket
    // even when it points to one.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    if (::unlink(path.c_str()) == 0) {
      std::cerr << "webhooks-host: removed the socket file " << path
                << " that the plugin left behind\n";
    }
  }

  void PollLaunchStderr() {
    while (!stop_) {
      Drain();
      std::this_thread::sleep_for(kStderrPoll);
    }
    // Picks up what was written during the last sleep, after stop_ ended the loop.
    Drain();
  }

  void Drain() EXCLUDES(drain_mu_) {
    // The poller, the main thread and the signal watcher all call this. The lock is held from
    // reading the text to moving launch_seen_, so no stretch is printed twice.
    MutexLock lock(drain_mu_);
    std::string all = host_->process().Stderr();
    // Stderr() gives the whole text so far, and launch_seen_ is how much of it has been printed.
    // With 120 bytes seen and 150 present, the last 30 are written.
    if (all.size() > launch_seen_) {
      launch_err_.Write(std::string_view(all).substr(launch_seen_));
      launch_seen_ = all.size();
    }
  }

  void WatchSignals() {
    char c;
    // Waits for the first byte, from a signal or from the destructor, and starts again if the read
    // itself was interrupted.
    while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    // With stop_ set the byte came from the destructor during a normal end, and there is nobody to
    // interrupt.
    if (stop_) return;
    interrupted_ = true;
    std::cerr << "webhooks-host: interrupted; asking the plugin to quit\n";
    PluginHost* host;
    // A signal during the launch is remembered here until Start publishes the host. If the launch
    // fails instead, the destructor sets stop_ and the thread returns.
    while ((host = ready_.load()) == nullptr) {  // the launch is still under way
      if (stop_) return;
      std::this_thread::sleep_for(kStderrPoll);
    }
    host->Quit().IgnoreError();
    // The result is not looked at: when the plugin ends or the wait runs out, the tool leaves with
    // status 130, the shell convention of 128 plus SIGINT's number 2, used here for SIGTERM as
    // well.
    host->WaitExit(kQuitWait);
    Drain();
    // _exit runs no destructors, so the prefixers are flushed by hand first.
    out_.Flush();
    err_.Flush();
    launch_err_.Flush();
    ::_exit(130);
  }

  OutputPrefixer out_;
  OutputPrefixer err_;
  OutputPrefixer launch_err_;
  // Only a reference, so the Options must outlive the Session. RunHostTool declares them in that
  // order.
  const Options& options_;
  std::unique_ptr<PluginHost> host_;
  std::thread poller_;
  std::thread signals_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<PluginHost*> ready_{nullptr};  // host_ once launched, for the signal watcher
  Mutex drain_mu_;
  size_t launch_seen_ GUARDED_BY(drain_mu_) = 0;
};

// The arguments of the four event commands; returns an exit code on failure.
std::optional<int> EventArgs(const std::vector<std::string>& args, EventPluginArgs& out) {
  // RunHostTool calls this once with a throwaway record before the launch, and RunCommand calls it
  // again for the real one. A body file is therefore read both times.
  std::map<std::string, std::string> v;
  std::string error;
  if (!ParsePairs(args, {"--type", "--id", "--body", "--body-file", "--processing"}, v, error)) {
    return UsageError(error);
  }
  // Presence is tested with count because operator[] would add the missing key. Only presence
  // matters, so an empty type passes.
  if (!v.count("--type")) return UsageError("--type is required");
  if (v.count("--body") && v.count("--body-file")) {
    return UsageError("give --body or --body-file, not both");
  }
  out.TipoEvento = v["--type"];
  out.IDEvento = v.count("--id") ? v["--id"] : "";
  out.TipoProcesamiento =
      v.count("--processing") ? v["--processing"] : std::string(kDefaultProcessing);
  if (v.count("--body")) out.Evento = v["--body"];
  if (v.count("--body-file")) {
    // Binary mode and the copy through rdbuf keep the file's bytes as they are, including a final
    // line feed.
    std::ifstream in(v["--body-file"], std::ios::binary);
    if (!in) {
      std::cerr << "webhooks-host: cannot read body file " << v["--body-file"] << "\n";
      return kExitUsage;
    }
    std::ostringstream body;
    // For an empty file this insertion marks the stream as failed, but str() still returns the
    // empty text that is wanted.
    body << in.rdbuf();
    out.Evento = body.str();
  }
  return std::nullopt;
}

int PrintResult(const std::string& op, const Result<std::string>& r) {
  if (!r.ok()) {
    std::cerr << "webhooks-host: " << op << " failed: " << r.error().text() << "\n";
    return kExitCallFailed;
  }
  // An empty reply is shown as "ok" so that success always prints something. Failures go to
  // standard error, which leaves standard output to results.
  std::cout << (r->empty() ? std::string("ok") : *r) << std::endl;
  return kExitOk;
}

int RunEvents(EventPlugin& plugin) {
  // Becomes kExitCallFailed at the first bad event and stays so, while the later lines are still
  // sent.
  int code = kExitOk;
  std::string line;
  size_t number = 0;
  while (std::getline(std::cin, line)) {
    // Counted before blank lines are skipped, so the printed number matches the input: an event, a
    // blank line and an event are reported as 1 and 3.
    ++number;
    // Removes the carriage return that getline leaves on lines ending in CR LF, so that such a
    // line counts as blank when nothing else is on it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Result<EventPluginArgs> args = ParseEventLine(line);
    // A line that cannot be decoded is turned into a failed result, so both kinds of failure share
    // the same output. Its id is printed empty, as no decoded record exists.
    Result<std::string> result =
        args.ok() ? plugin.PostEventoMySql(*args) : Result<std::string>(args.error());
    if (!result.ok()) code = kExitCallFailed;
    // endl flushes after each event, so a script at the other end of a pipe can read each result
    // before it sends the next line.
    std::cout << EventResultLine(number, args.ok() ? args->IDEvento : "", result) << std::endl;
  }
  return code;
}

// Runs the command on a connected plugin.
int RunCommand(const Options& o, Session& s) {
  const std::string& c = o.command;
  if (c == "ping") {
    if (Error e = s.host().Ping()) {
      std::cerr << "webhooks-host: ping failed: " << e.text() << "\n";
      return kExitCallFailed;
    }
    std::cout << "pong" << std::endl;
    return kExitOk;
  }
  // Nothing to do here, as RunHostTool always goes on to QuitAndWait.
  if (c == "quit") return kExitOk;

  // Options are read into these before the event plugin is opened, so a wrong one returns without
  // any call being made.
  EventPluginArgs event;
  ConfigMYSQL mysql;
  std::string activex;
  if (c == "post" || c == "pre" || c == "post-activex" || c == "pre-activex") {
    if (std::optional<int> bad = EventArgs(o.command_args, event)) return *bad;
  } else if (c == "config-mysql") {
    std::map<std::string, std::string> v;
    std::string error;
    if (!ParsePairs(o.command_args, {"--user", "--password-env", "--host", "--port", "--name"}, v,
                    error)) {
      return UsageError(error);
    }
    // operator[] yields an empty string for an option that was not given, and the empty field is
    // sent as such.
    mysql.User = v["--user"];
    mysql.Host = v["--host"];
    mysql.Port = v["--port"];
    mysql.Name = v["--name"];
    if (v.count("--password-env")) {
      const char* p = ::getenv(v["--password-env"].c_str());
      // An unset variable is an error, but one that is set to nothing is sent as an empty
      // password.
      if (!p) return UsageError("environment variable " + v["--password-env"] + " is not set");
      mysql.Pswd = p;
    }
  } else if (c == "config-activex") {
    std::map<std::string, std::string> v;
    std::string error;
    if (!ParsePairs(o.command_args, {"--text"}, v, error)) return UsageError(error);
    activex = v["--text"];
  } else if (c != "events") {
    return UsageError("unknown command " + c);
  }

  // ping and quit have returned by now; only commands that call an event operation open this
  // client.
  Result<std::shared_ptr<EventPluginRPCClient>> opened = s.host().OpenEventPlugin();
  if (!opened.ok()) {
    std::cerr << "webhooks-host: opening the event plugin: " << opened.error().text() << "\n";
    return kExitNoStart;
  }
  // The reference stays good because opened holds the client until this function returns.
  EventPlugin& p = *opened.value();
  if (c == "post") return PrintResult("PostEventoMySql", p.PostEventoMySql(event));
  if (c == "pre") return PrintResult("PreEventoMySql", p.PreEventoMySql(event));
  if (c == "post-activex") return PrintResult("PostEventoActivex", p.PostEventoActivex(event));
  if (c == "pre-activex") return PrintResult("PreEventoActivex", p.PreEventoActivex(event));
  if (c == "config-mysql") return PrintResult("SetConfigMySQL", p.SetConfigMySQL(mysql));
  if (c == "config-activex") return PrintResult("SetConfigActivex", p.SetConfigActivex(activex));
  // What remains is "events", since every other name has been handled or refused above.
  return RunEvents(p);
}

// Commands that take options check them before the launch, so a usage error starts nothing.
bool KnownCommand(const std::string& c) {
  for (const char* k : {"ping", "quit", "post", "pre", "post-activex", "pre-activex",
                        "config-mysql", "config-activex", "events"}) {
    if (c == k) return true;
  }
  return false;
}

}  // namespace

// Reads the tool's options up to the first word without a leading '-', takes that as the command,
// and leaves the rest to it. Then it launches, runs, lingers if asked, and quits. Each early
// return before the Session is made leaves no process behind.
int RunHostTool(const std::vector<std::string>& args, const std::string& self_path) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (a == "--version") {
      std::cout << "webhooks-host " << ProjectVersion() << "\n";
      return kExitOk;
    }
    if (a.rfind("-", 0) != 0) break;
    if (a == "--tls") {
      o.tls = true;
      continue;
    }
    if (a != "--plugin" && a != "--dir" && a != "--cookie" && a != "--linger") {
      return UsageError("unknown option " + a);
    }
    if (i + 1 >= args.size()) return UsageError("option " + a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--plugin") o.plugin = value;
    if (a == "--dir") o.dir = value;
    if (a == "--cookie") o.cookie = value;
    if (a == "--linger") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // An empty value needs its own test, because strtol stops at its end just as after a full
      // number. "12x" stops at the x, and a number too large for long comes back as its limit and
      // fails the range.
      if (value.empty() || *end != '\0' || n < 0 || n > 86400) {
        return UsageError("--linger needs a number of seconds (0 to 86400)");
      }
      o.linger_s = static_cast<int>(n);
    }
  }
  if (i >= args.size()) return UsageError("no command given");
  o.command = args[i];
  o.command_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  if (!KnownCommand(o.command)) return UsageError("unknown command " + o.command);
  // Looks at every word after the command, values included, so "post --body -h" prints the help as
  // well.
  for (const std::string& a : o.command_args) {
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
  }
  if ((o.command == "ping" || o.command == "quit" || o.command == "events") &&
      !o.command_args.empty()) {
    return UsageError(o.command + " takes no options");
  }
  if (o.command != "ping" && o.command != "quit" && o.command != "events") {
    // Check the command's options before anything starts.
    EventPluginArgs probe;
    if (o.command == "post" || o.command == "pre" || o.command == "post-activex" ||
        o.command == "pre-activex") {
      // The decoded record is dropped; only the exit code counts here. A missing --type or an
      // unreadable body file is thus reported while no plugin runs.
      if (std::optional<int> bad = EventArgs(o.command_args, probe)) return *bad;
    }
  }
  if (o.plugin.empty()) o.plugin = SiblingPlugin(self_path);

  Session session(o);
  // Leaving here runs the destructor, which ends whatever threads Start had begun.
  if (int started = session.Start(); started != kExitOk) return started;
  // The code is kept rather than returned, because the plugin must be asked to quit even after a
  // failed command. The linger takes place in that case too.
  int code = RunCommand(o, session);
  if (o.linger_s > 0) session.Linger(o.linger_s);
  int quit = session.QuitAndWait();
  // A plugin that died explains a failed command better than the command's own failure.
  if (quit == kExitPluginDied) return quit;
  // A failed command outranks a bad quit: code 1 with a quit result of 4 gives 1, and only a
  // successful command lets the 4 through.
  return code != kExitOk ? code : quit;
}

}  // namespace whk
