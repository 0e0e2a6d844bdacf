/*
 * Turns a command line into one operator action on the broker's job queues and prints the outcome.
 * RunJobsTool picks out the options and hands the remaining words to Run, which checks them before
 * it reads webhooks.yaml or dials; the arguments of check-config and dead replay are left to the
 * functions that run them. The queue commands share one path: ReadConfig, then JobQueues::Connect,
 * then a JobRoutes built from the same configuration to tell which ordered queue belongs to which
 * endpoint. Results go to standard output as text or as one line of JSON, errors and notes to
 * standard error. Calls that can fail return a Result, and Usage and Failed turn a problem into
 * the exit status.
 */
#include "jobstool/jobs_tool.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/json_string.h"
#include "base/version.h"
#include "config/config.h"
#include "delivery/message.h"
#include "delivery/signing.h"
#include "http/url.h"
#include "jobstool/config_check.h"
#include "jobstool/job_queues.h"
#include "jobstool/job_routes.h"
#include "jobstool/progress.h"
#include "queue/broker_channel.h"

namespace whk {
namespace {

// Goes to standard output for --help and to standard error after a usage mistake.
constexpr char kUsage[] =
    "usage: webhooks-jobs [--dir DIR] [--json] COMMAND\n"
    "       webhooks-jobs --help | --version\n"
    "Reads DIR/webhooks.yaml (default: the working directory).\n"
    "commands:\n"
    "  check-config [--connect] [--strict]\n"
    "                              read webhooks.yaml as the plugin does and summarise it,\n"
    "                              after one line per unknown key; --connect also dials the\n"
    "                              broker (each node); --strict fails on an unknown key\n"
    "  stats                       jobs waiting, in ordered and delay queues and dead;\n"
    "                              consumers\n"
    "  peek [--queue Q | --endpoint URL] [N]\n"
    "                              the first N waiting jobs (default 10), left in place; of\n"
    "                              the job queue, or of the ordered queue Q or of URL's\n"
    "  dead list [N]               the first N dead jobs (default all), left in place\n"
    "  dead replay --id ID | --all move dead jobs back to the job queue (an ordered\n"
    "                              target's to its ordered queue)\n"
    "  dead purge                  drop every dead job\n"
    "On a terminal, dead replay and dead purge show a progress line.\n"
    "Exit status: 0 done, 1 failed (check-config: a bad file, or with --strict an unknown\n"
    "key), 2 usage mistake.\n";
// Stands in when peek gets no count. dead list has no such limit: without a count it asks for
// UINT32_MAX jobs.
constexpr uint32_t kDefaultPeek = 10;
// Replays of at least this many jobs report progress every this many jobs.
constexpr uint32_t kProgressEvery = 100;

// What is left of the arguments once --json, --dir and its value are taken out. They may stand
// before or after the command, so `--json stats` and `stats --json` both give command = {"stats"}.
struct Options {
  std::string dir = ".";
  bool json = false;
  std::vector<std::string> command;
};

// Returns the exit status, so a caller can write `return Usage(...)` and stop there.
int Usage(const std::string& problem) {
  std::cerr << "webhooks-jobs: " << problem << "\n" << kUsage;
  return 2;
}

int Failed(const Error& error) {
  std::cerr << "webhooks-jobs: " << error.text() << "\n";
  return 1;
}

// The result includes the quotes, so it can be put into the output as a value or as an object key
// as it stands.
std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Accepts plain digits that fit 32 bits, and nothing around them. "0" gives 0; "", "-1" and
// "4294967296" make from_chars report an error; "10x" parses as 10 but stops before the x, which
// the comparison with the end of the text catches.
std::optional<uint32_t> ParseCount(const std::string& text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<Config> ReadConfig(const std::string& dir) {
  const std::string path = dir + "/webhooks.yaml";
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::New("open " + path + ": cannot read the file");
  std::ostringstream text;
  text << file.rdbuf();
  // Only the broker settings are needed: signing secrets are not read.
  Result<Config> config = DecodeConfig(text.str(), /*read_secrets=*/false);
  // The path goes in front of the decoder's message, so that the operator sees which file is meant
  // when --dir is in play.
  if (!config.ok()) return Error::Wrap("decode " + path + ": ", config.error());
  return config;
}

// The raw text is not used as the fallback: an endpoint that cannot be parsed may still hold a
// password, and there is no way to cut it out.
std::string ShownEndpoint(std::string_view endpoint) {
  return PrintableUrl(endpoint).value_or("(unparsable endpoint)");
}

// What is shown of a job: never its headers (they may hold credentials), nor its body, nor
// the endpoint's user information.
struct JobView {
  std::string webhook_id;
  std::string event;
  std::string endpoint;
  int64_t expect_code = 0;
  size_t body_bytes = 0;
  // Peeking itself sets this off: a job that was shown and handed back counts as redelivered the
  // next time.
  bool redelivered = false;
  // False when the stored text does not decode as a message. The job is still listed, with its id
  // and a note.
  bool readable = true;
};

JobView View(const StoredJob& job) {
  JobView view;
  // The id is computed from the stored text and not from the decoded message, so a job that does
  // not decode has one too, and `dead replay --id` can name it.
  view.webhook_id = WebhookId(job.body);
  view.redelivered = job.redelivered;
  Message message;
  // The call returns an error that tests true on failure, hence the negation.
  view.readable = !DecodeMessageInto(job.body, message);
  view.event = message.IDEvento;
  view.expect_code = message.ExpectCode;
  view.body_bytes = message.Body ? message.Body->size() : 0;
  view.endpoint = ShownEndpoint(message.Endpoint);
  return view;
}

void PrintJobs(const std::vector<StoredJob>& jobs, bool json) {
  if (json) {
    std::string out = "[";
    for (const StoredJob& job : jobs) {
      const JobView v = View(job);
      // The text starts as "[", so a size above 1 means that a job has already been written. With
      // no jobs the output is "[]".
      if (out.size() > 1) out += ",";
      out += "{\"id\":" + Json(v.webhook_id) + ",\"event\":" + Json(v.event) +
             ",\"endpoint\":" + Json(v.endpoint) +
             ",\"expectCode\":" + std::to_string(v.expect_code) +
             ",\"bodyBytes\":" + std::to_string(v.body_bytes) +
             ",\"redelivered\":" + (v.redelivered ? "true" : "false") +
             ",\"readable\":" + (v.readable ? "true" : "false") + "}";
    }
    std::cout << out << "]\n";
    return;
  }
  if (jobs.empty()) {
    std::cout << "no jobs\n";
    return;
  }
  int n = 0;
  for (const StoredJob& job : jobs) {
    const JobView v = View(job);
    std::cout << ++n << ". " << v.webhook_id << "  event " << v.event << "  -> " << v.endpoint
              << "  expect " << v.expect_code << "  body " << v.body_bytes << " bytes"
              << (v.redelivered ? "  (handed out before)" : "")
              << (v.readable ? "" : "  (not a readable job)") << "\n";
  }
}

// A missing queue becomes null, which a reader of the JSON can tell from an existing but empty one
// with "messages":0.
std::string FiguresJson(const QueueFigures& q) {
  if (!q.exists) return "null";
  return "{\"messages\":" + std::to_string(q.messages) +
         ",\"consumers\":" + std::to_string(q.consumers) + "}";
}

// The endpoint of an ordered queue of the configuration, as printed.
std::string ShownEndpointOf(const JobRoutes& routes, std::string_view queue) {
  for (const OrderedRoute& route : routes.ordered()) {
    if (route.queue == queue) return ShownEndpoint(route.endpoint);
  }
  return "(not an ordered target's)";
}

// ,"ordered":{"<queue>":{"endpoint":...,"messages":N|null,"consumers":N|null},...}
std::string OrderedJson(const JobRoutes& routes, const std::vector<QueueFigures>& ordered) {
  // Starts with a comma because Stats puts it directly behind the "waiting" value.
  std::string out = ",\"ordered\":{";
  for (size_t i = 0; i < ordered.size(); ++i) {
    const QueueFigures& q = ordered[i];
    if (i > 0) out += ",";
    out += Json(q.name) + ":{\"endpoint\":" + Json(ShownEndpointOf(routes, q.name)) +
           ",\"messages\":" + (q.exists ? std::to_string(q.messages) : "null") +
           ",\"consumers\":" + (q.exists ? std::to_string(q.consumers) : "null") + "}";
  }
  return out + "}";
}

int Stats(JobQueues& queues, const JobRoutes& routes, bool json) {
  // The names come from the configuration, so an ordered queue that does not exist on the broker
  // yet is asked for as well and shown as missing.
  std::vector<std::string> ordered_names;
  for (const OrderedRoute& route : routes.ordered()) ordered_names.push_back(route.queue);
  Result<JobStats> stats = queues.Stats(ordered_names);
  if (!stats.ok()) return Failed(stats.error());
  uint32_t delayed = 0;
  // Used by the text form alone; the JSON gives the figures queue by queue and leaves adding them
  // up to the reader.
  for (const QueueFigures& q : stats->delays) delayed += q.messages;
  // Without ordered targets the output is what it was before they existed.
  const bool ordered = !routes.ordered().empty();
  if (json) {
    std::string out = "{\"waiting\":" + FiguresJson(stats->waiting);
    if (ordered) out += OrderedJson(routes, stats->ordered);
    out += ",\"delayed\":{";
    for (size_t i = 0; i < stats->delays.size(); ++i) {
      if (i > 0) out += ",";
      out += Json(stats->delays[i].name) + ":" + FiguresJson(stats->delays[i]);
    }
    out += "},\"dead\":" + FiguresJson(stats->dead) + "}";
    std::cout << out << "\n";
    return 0;
  }
  const auto line = [](std::string_view label, const QueueFigures& q) {
    std::cout << label;
    if (q.exists) {
      std::cout << q.messages << " (consumers: " << q.consumers << ")";
    } else {
      std::cout << "- (no queue " << q.name << ")";
    }
    std::cout << "\n";
  };
  line("waiting:  ", stats->waiting);
  if (ordered) {
    uint32_t in_order = 0;
    for (const QueueFigures& q : stats->ordered) in_order += q.messages;
    std::cout << "ordered:  " << in_order << "\n";
    for (const QueueFigures& q : stats->ordered) {
      std::cout << "  " << q.name << " (" << ShownEndpointOf(routes, q.name) << "): ";
      if (q.exists) {
        std::cout << q.messages << " (consumers: " << q.consumers << ")\n";
      } else {
        std::cout << "- (no queue)\n";
      }
    }
  }
  std::cout << "delayed:  " << delayed << "\n";
  for (const QueueFigures& q : stats->delays) {
    // Missing delay queues are left out here, while the JSON form lists them as null.
    if (q.exists) std::cout << "  " << q.name << ": " << q.messages << "\n";
  }
  line("dead:     ", stats->dead);
  return 0;
}

// The live progress line is for people at a terminal only.
bool LiveProgress(bool json) { return !json && ::isatty(STDOUT_FILENO) != 0; }

// Checks its own arguments, decides per job through `route` where it goes, and leaves the moving
// to JobQueues::Replay. A job for which `route` returns nullopt stays in the dead queue.
int Replay(JobQueues& queues, const JobRoutes& routes, const std::vector<std::string>& args,
           bool json) {
  std::optional<std::string> id;
  bool all = false;
  // The sizes are compared exactly, so a stray extra word is a usage mistake and does not start a
  // replay.
  if (args.size() == 1 && args[0] == "--all") {
    all = true;
  } else if (args.size() == 2 && args[0] == "--id") {
    id = args[1];
  } else {
    return Usage("dead replay wants --id ID or --all");
  }
  // --id matches the job's event id or its webhook id (as peek and dead list show it). A job
  // goes back where the plugin would publish it now: its endpoint's ordered queue when a
  // target with `ordered: true` names the endpoint, else the job queue (also a job that does
  // not decode).
  const auto route = [&](const StoredJob& job) -> std::optional<std::string> {
    Message message;
    // A decoding error is no reason to skip the job: it can still be matched by its webhook id or
    // be moved by --all.
    DecodeMessageInto(job.body, message).IgnoreError();
    // `id` is empty with --all, so `!all` has to come first: it keeps `*id` from being read.
    if (!all && message.IDEvento != *id && WebhookId(job.body) != *id) return std::nullopt;
    return routes.QueueOf(message.Endpoint);
  };
  // On a terminal (and not --json) a live line on standard output; otherwise the count on
  // standard error every kProgressEvery jobs of a long replay.
  std::optional<ProgressLine> live;
  if (LiveProgress(json)) live.emplace(std::cout, "replay");
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  const auto progress = [&](uint32_t seen, uint32_t total) {
    if (live) return live->Update(seen, total);
    // With 150 jobs this lets through 100 and 150, with 99 none. The second test keeps the last
    // line when the total is not a multiple of kProgressEvery.
    if (total < kProgressEvery || (seen % kProgressEvery != 0 && seen != total)) return;
    std::cerr << "replay: " << seen << "/" << total << " dead jobs looked at"
              << (tty && seen != total ? "\r" : "\n") << std::flush;
  };
  Result<ReplayCounts> moved = queues.Replay(route, progress);
  // Has to come before the result or the error is printed, so that the live line is closed first.
  if (live) live->Finish();
  if (!moved.ok()) return Failed(moved.error());
  // With ordered targets configured, where the jobs went, one queue each (those that got any).
  const bool ordered = !routes.ordered().empty();
  if (json) {
    std::string out = "{\"replayed\":" + std::to_string(moved->total);
    if (ordered) {
      out += ",\"queues\":{";
      for (const auto& [queue, count] : moved->by_queue) {
        // The last character is '{' just before the first entry; after an entry it is a digit, and
        // a comma is due.
        if (out.back() != '{') out += ',';
        out += Json(queue);
        out += ':';
        out += std::to_string(count);
      }
      out += "}";
    }
    std::cout << out << "}\n";
    return 0;
  }
  std::cout << "replayed " << moved->total << " job" << (moved->total == 1 ? "" : "s") << "\n";
  if (!ordered) return 0;
  for (const auto& [queue, count] : moved->by_queue) {
    std::cout << "  " << queue;
    // The job queue is shared by the endpoints without an ordered queue, so there is no single
    // endpoint to show for it.
    if (queue != kJobQueueName) std::cout << " (" << ShownEndpointOf(routes, queue) << ")";
    std::cout << ": " << count << "\n";
  }
  return 0;
}

// Checks the words first, so that a mistake found here costs neither a file read nor a connection,
// then connects and runs the command.
int Run(const Options& options) {
  const std::vector<std::string>& c = options.command;
  if (c.empty()) return Usage("no command");
  if (c[0] == "check-config") {
    return RunCheckConfig(options.dir, {c.begin() + 1, c.end()}, options.json);
  }
  const bool dead = c[0] == "dead";
  if (!(c[0] == "stats" || c[0] == "peek" || dead)) return Usage("unknown command " + c[0]);
  if (dead && (c.size() < 2 || (c[1] != "list" && c[1] != "replay" && c[1] != "purge"))) {
    return Usage("dead wants list, replay or purge");
  }
  // Stays empty when no count is given; peek and dead list then fill in different defaults.
  std::optional<uint32_t> limit;
  // peek's choice of queue: --queue NAME or --endpoint URL (resolved once the file is read).
  std::optional<std::string> peek_queue;
  std::optional<std::string> peek_endpoint;
  // Index of the word that may be the count: 1 in `peek 5`, 2 in `dead list 5`, and 3 in `peek
  // --queue Q 5`.
  size_t count_at = dead ? 2 : 1;
  if (c[0] == "peek" && c.size() > 1 && (c[1] == "--queue" || c[1] == "--endpoint")) {
    if (c.size() < 3) return Usage(c[1] + " wants a value");
    (c[1] == "--queue" ? peek_queue : peek_endpoint) = c[2];
    if (peek_queue) {
      // A bad queue name is a usage mistake (status 2) found before connecting. An endpoint needs
      // the configuration to be resolved, so a wrong one fails later with status 1.
      Result<std::string> valid = JobRoutes::PeekQueue(*peek_queue);
      if (!valid.ok()) return Usage(valid.error().text());
    }
    count_at = 3;
  }
  if ((c[0] == "peek" || (dead && c[1] == "list")) && c.size() > count_at) {
    limit = ParseCount(c[count_at]);
    if (!limit || c.size() > count_at + 1) return Usage("bad count " + c[count_at]);
  } else if ((c[0] == "stats" && c.size() > 1) || (dead && c[1] == "purge" && c.size() > 2)) {
    return Usage("too many arguments");
  }

  Result<Config> config = ReadConfig(options.dir);
  if (!config.ok()) return Failed(config.error());
  const RabbitMQSettings& rabbit = config->RabbitMQ;
  Result<std::unique_ptr<JobQueues>> queues = JobQueues::Connect(rabbit);
  if (!queues.ok()) return Failed(queues.error());
  // Borrowed from `queues`, which has to stay alive until the command is done.
  JobQueues& q = **queues;

  const JobRoutes routes(*config);
  if (c[0] == "stats") return Stats(q, routes, options.json);
  if (c[0] == "peek") {
    Result<std::string> queue = peek_queue.value_or(std::string(kJobQueueName));
    if (peek_endpoint) queue = routes.OrderedQueueOf(*peek_endpoint);
    if (!queue.ok()) return Failed(queue.error());
    Result<std::vector<StoredJob>> jobs = q.Peek(*queue, limit.value_or(kDefaultPeek));
    if (!jobs.ok()) return Failed(jobs.error());
    // The note is needed just when more than one job was asked for; with a count of 1 the output
    // is complete.
    if (q.HeadOnly(*queue) && limit.value_or(kDefaultPeek) > 1) {
      std::cerr << "webhooks-jobs: only the head job is shown: a quorum queue would not take "
                   "several jobs back in their order\n";
    }
    PrintJobs(*jobs, options.json);
    return 0;
  }
  if (c[1] == "list") {
    Result<std::vector<StoredJob>> jobs = q.Peek(kDeadQueueName, limit.value_or(UINT32_MAX));
    if (!jobs.ok()) {
      // The hint depends on the wording of the error from JobQueues: if that text no longer ends
      // in "does not exist", the hint about rabbitmq.deadLetters is lost.
      return Failed(
          Error::Wrap("", jobs.error().text().ends_with("does not exist")
                              ? Error::New(jobs.error().text() + " (is rabbitmq.deadLetters on?)")
                              : jobs.error()));
    }
    PrintJobs(*jobs, options.json);
    return 0;
  }
  if (c[1] == "replay") return Replay(q, routes, {c.begin() + 2, c.end()}, options.json);
  std::optional<ProgressLine> live;
  if (LiveProgress(options.json)) live.emplace(std::cout, "purge");
  Result<uint32_t> purged = q.PurgeDead([&](uint32_t done, uint32_t total) {
    if (live) live->Update(done, total);
  });
  if (live) live->Finish();
  if (!purged.ok()) return Failed(purged.error());
  if (options.json) {
    std::cout << "{\"purged\":" << *purged << "}\n";
  } else {
    std::cout << "purged " << *purged << " dead job" << (*purged == 1 ? "" : "s") << "\n";
  }
  return 0;
}

}  // namespace

// Walks the arguments once from left to right. --help and --version act as soon as they are met,
// so whatever follows them is not looked at.
int RunJobsTool(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--dir") {
      if (i + 1 == args.size()) return Usage("--dir wants a directory");
      // Steps over the value too, so a directory named like a command or an option is not taken
      // for one.
      options.dir = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "webhooks-jobs " << ProjectVersion() << "\n";
      return 0;
    } else {
      // Words the options above do not know, such as --queue or --connect, end up here as well,
      // and the command decides about them.
      options.command.push_back(arg);
    }
  }
  return Run(options);
}

}  // namespace whk
