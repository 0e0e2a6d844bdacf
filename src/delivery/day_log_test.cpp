#include "delivery/day_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/time_format.h"
#include "base/unique_fd.h"
#include "support/scoped_identity.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace whk {
namespace {

using testing::ScopedChdir;
using testing::ScopedTimeZone;
using testing::TempDir;

SystemTime Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// A clock that returns the scripted readings in turn, then repeats the last one; the
// system clock until readings are set. Set readings before writers start.
class ScriptedEnv final : public Env {
 public:
  void Use(std::vector<SystemTime> readings) {
    readings_ = std::move(readings);
    next_ = 0;
  }

  SystemTime Now() override {
    if (readings_.empty()) return std::chrono::system_clock::now();
    const size_t i = next_.fetch_add(1);
    return readings_[i < readings_.size() ? i : readings_.size() - 1];
  }
  std::chrono::steady_clock::time_point SteadyNow() override { return RealEnv().SteadyNow(); }
  bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    return RealEnv().WaitFor(duration, std::move(stop));
  }

 private:
  std::vector<SystemTime> readings_;
  std::atomic<size_t> next_{0};
};

// Each test runs in a fresh working directory with ./logs prepared and the zone at UTC, and
// writes through a DayLog on "./logs" with a scripted clock; the zone is restored afterwards.
class DayLogTest : public ::testing::Test {
 protected:
  DayLogTest() : chdir_(dir_.path()), zone_("UTC") {}

  void SetUp() override { log_.PrepareDirectory(); }

  void UseReadings(std::vector<SystemTime> readings) { env_.Use(std::move(readings)); }

  std::string Read(const std::string& name) const { return dir_.ReadFile(name); }
  bool Exists(const std::string& name) const {
    struct stat info;
    return ::stat((dir_.path() + "/" + name).c_str(), &info) == 0;
  }

  TempDir dir_;
  ScopedChdir chdir_;
  ScopedTimeZone zone_;
  ScriptedEnv env_;
  const DayLog log_{env_};
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  const mode_t previous_;
};

// Sends descriptor 1 to a temporary file until Finish().
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_.reset(::dup(STDOUT_FILENO));
    IgnoreResult(::dup2(::fileno(file_), STDOUT_FILENO));
  }
  ~CapturedStdout() {
    Restore();
    IgnoreResult(std::fclose(file_));
  }
  std::string Finish() {
    Restore();
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  void Restore() {
    if (!saved_) return;
    std::fflush(stdout);
    IgnoreResult(::dup2(saved_.get(), STDOUT_FILENO));
    saved_.reset();
  }

  std::FILE* file_;
  UniqueFd saved_;  // the original descriptor 1 while it is redirected
};

// True when `text` has the shape: '9' stands for any digit, other characters for themselves.
bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

TEST_F(DayLogTest, MissingDirectoryIsCreatedAndFirstEntryCreatesTheFile) {
  TempDir fresh;
  ScopedChdir into(fresh.path());
  ScopedUmask no_mask(0);
  UseReadings({Utc(2024, 3, 7, 14, 5, 9)});

  log_.PrepareDirectory();
  struct stat directory;
  ASSERT_EQ(::stat((fresh.path() + "/logs").c_str(), &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_EQ(directory.st_mode & S_IRWXU, static_cast<mode_t>(S_IRWXU));

  log_.LogSendMessage("Recibiendo");
  struct stat file;
  ASSERT_EQ(::stat((fresh.path() + "/logs/20240307.rabbitmq.info.log").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, static_cast<mode_t>(0664));
  EXPECT_EQ(fresh.ReadFile("logs/20240307.rabbitmq.info.log"),
            "2024-03-07T14:05:09Z Enviar MSG: Recibiendo\r\n");
}

TEST_F(DayLogTest, PrepareLeavesAnExistingDirectoryAlone) {
  dir_.WriteFile("logs/keep", "x");
  log_.PrepareDirectory();
  EXPECT_EQ(Read("logs/keep"), "x");
}

// Each entry reads the clock twice: for the file name, then for the timestamp.
TEST_F(DayLogTest, InfoEntriesAppendInCallOrderWithTheSecondReadingAsTimestamp) {
  UseReadings({Utc(2024, 3, 7, 14, 5, 9), Utc(2024, 3, 7, 14, 5, 10),   //
               Utc(2024, 3, 7, 14, 5, 11), Utc(2024, 3, 7, 14, 5, 12),  //
               Utc(2024, 3, 7, 14, 5, 13), Utc(2024, 3, 7, 14, 5, 14)});
  log_.LogSendMessage("Enviando un mensaje a la cola eventos_webhooks");
  log_.LogSendMessage("Mensaje publicado 42");
  log_.LogReceiveMessage("HTTP/1.1 500 Internal Server Error\r\nA: b\n\nbody\n");

  EXPECT_EQ(Read("logs/20240307.rabbitmq.info.log"),
            "2024-03-07T14:05:10Z Enviar MSG: Enviando un mensaje a la cola eventos_webhooks\r\n"
            "2024-03-07T14:05:12Z Enviar MSG: Mensaje publicado 42\r\n"
            "2024-03-07T14:05:14Z Recibir MSG: HTTP/1.1 500 Internal Server Error\r\nA: b\n\n"
            "body\n\r\n");
  EXPECT_FALSE(Exists("logs/20240307.rabbitmq.error.log"));
}

TEST_F(DayLogTest, LogErrorWritesOnlyTheErrorFile) {
  UseReadings({Utc(2024, 3, 7, 14, 5, 9)});
  log_.LogError("Failed to connect: x");
  log_.LogError("line one\nline two");
  EXPECT_EQ(Read("logs/20240307.rabbitmq.error.log"),
            "2024-03-07T14:05:09Z Failed to connect: x\r\n"
            "2024-03-07T14:05:09Z line one\nline two\r\n");
  EXPECT_FALSE(Exists("logs/20240307.rabbitmq.info.log"));
}

TEST_F(DayLogTest, FileNameAndTimestampUseTheLocalZone) {
  struct Case {
    const char* zone;
    std::vector<SystemTime> readings;
    std::string file;
    std::string entry;
  } cases[] = {
      {"<-06>6",
       {Utc(2024, 3, 7, 3, 0, 0)},
       "logs/20240306.rabbitmq.error.log",
       "2024-03-06T21:00:00-06:00 e\r\n"},
      {"<+0530>-5:30",
       {Utc(2024, 3, 7, 20, 0, 0)},
       "logs/20240308.rabbitmq.error.log",
       "2024-03-08T01:30:00+05:30 e\r\n"},
      // Written across local midnight: previous day's file, new day's timestamp.
      {"<-06>6",
       {Utc(2024, 3, 8, 5, 59, 59), Utc(2024, 3, 8, 6, 0, 0)},
       "logs/20240307.rabbitmq.error.log",
       "2024-03-08T00:00:00-06:00 e\r\n"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    ScopedChdir into(fresh.path());
    log_.PrepareDirectory();
    ScopedTimeZone zone(c.zone);
    UseReadings(c.readings);
    log_.LogError("e");
    EXPECT_EQ(fresh.ReadFile(c.file), c.entry) << c.zone << " " << c.file;
  }
}

TEST_F(DayLogTest, RealClockEntriesHaveTheRfc3339FormInTheLocalZone) {
  struct Case {
    const char* zone;
    const char* shape;
  } cases[] = {{"UTC", "9999-99-99T99:99:99Z"},
               {"<-06>6", "9999-99-99T99:99:99-06:00"},
               {"<+0530>-5:30", "9999-99-99T99:99:99+05:30"}};
  const DayLog real(RealEnv());
  for (const Case& c : cases) {
    TempDir fresh;
    ScopedChdir into(fresh.path());
    real.PrepareDirectory();
    ScopedTimeZone zone(c.zone);
    const SystemTime before = std::chrono::system_clock::now();
    real.LogReceiveMessage("Recibiendo mensajes");
    const SystemTime after = std::chrono::system_clock::now();

    std::string content = fresh.ReadFile("logs/" + FormatLocalDate(before) + ".rabbitmq.info.log");
    if (content.empty()) {
      content = fresh.ReadFile("logs/" + FormatLocalDate(after) + ".rabbitmq.info.log");
    }
    const std::string_view tail = " Recibir MSG: Recibiendo mensajes\r\n";
    ASSERT_TRUE(content.ends_with(tail)) << c.zone << ": " << content;
    const std::string stamp = content.substr(0, content.size() - tail.size());
    EXPECT_TRUE(HasShape(stamp, c.shape)) << stamp;
    EXPECT_LE(FormatRfc3339Local(before), stamp);
    EXPECT_GE(FormatRfc3339Local(after), stamp);
  }
}

TEST_F(DayLogTest, UnopenableFileWritesTheFallbackLineToStandardOutput) {
  struct Case {
    const char* name;
    bool logs_is_a_file;
    const char* description;
  } cases[] = {
      {"a plain file named logs", true, "not a directory"},
      {"no logs directory", false, "no such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    ScopedChdir into(fresh.path());
    if (c.logs_is_a_file) {
      fresh.WriteFile("logs", "in the way");
      log_.PrepareDirectory();  // Meets the file and leaves it alone.
    }
    UseReadings({Utc(2024, 3, 7, 14, 5, 9)});

    CapturedStdout output;
    log_.LogError("e");
    log_.LogSendMessage("s");
    log_.LogReceiveMessage("r");
    const std::string d = c.description;
    EXPECT_EQ(
        output.Finish(),
        "==slog== Error al abrir archivo de log open ./logs/20240307.rabbitmq.error.log: " + d +
            "\n" +
            "==slog== Error al abrir archivo de log open ./logs/20240307.rabbitmq.info.log: " + d +
            "\n" +
            "==slog== Error al abrir archivo de log open ./logs/20240307.rabbitmq.info.log: " + d +
            "\n")
        << c.name;
    if (c.logs_is_a_file) {
      EXPECT_EQ(fresh.ReadFile("logs"), "in the way");
    }
  }
}

// Another directory is used as given, in file names and in the fallback line alike.
TEST_F(DayLogTest, OtherDirectoryIsUsedAsGiven) {
  UseReadings({Utc(2024, 3, 7, 14, 5, 9)});
  const DayLog other(env_, dir_.path() + "/elsewhere");
  CapturedStdout output;
  other.LogError("before");
  EXPECT_EQ(output.Finish(), "==slog== Error al abrir archivo de log open " + dir_.path() +
                                 "/elsewhere/20240307.rabbitmq.error.log: no such file or "
                                 "directory\n");
  other.PrepareDirectory();
  other.LogError("e");
  other.LogSendMessage("s");
  EXPECT_EQ(Read("elsewhere/20240307.rabbitmq.error.log"), "2024-03-07T14:05:09Z e\r\n");
  EXPECT_EQ(Read("elsewhere/20240307.rabbitmq.info.log"), "2024-03-07T14:05:09Z Enviar MSG: s\r\n");
  EXPECT_FALSE(Exists("logs/20240307.rabbitmq.error.log"));
}

// The day file stays open between entries, yet every entry lands where its path points at
// that moment: an operator moving, deleting or replacing the file, or the day changing, sends
// the next entry to the file now at the path, never to the one that was open.
TEST_F(DayLogTest, EachEntryLandsInTheFileItsPathNamesNow) {
  const std::string today = "logs/20240307.rabbitmq.info.log";
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    const char* left_behind;  // what the moved file holds afterwards, if it was moved
  } cases[] = {
      {"renamed", [](const std::string& p) { ::rename(p.c_str(), (p + ".1").c_str()); },
       "2024-03-07T14:05:09Z Enviar MSG: before\r\n"},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, nullptr},
      {"replaced",
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".1").c_str());
         std::FILE* fresh = std::fopen(p.c_str(), "w");
         std::fputs("new\r\n", fresh);
         std::fclose(fresh);
       },
       "2024-03-07T14:05:09Z Enviar MSG: before\r\n"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    ScopedChdir into(fresh.path());
    log_.PrepareDirectory();
    UseReadings({Utc(2024, 3, 7, 14, 5, 9)});
    log_.LogSendMessage("before");
    c.change(fresh.path() + "/" + today);
    log_.LogSendMessage("after");
    const std::string expected_head = std::string(c.name) == "replaced" ? "new\r\n" : "";
    EXPECT_EQ(fresh.ReadFile(today), expected_head + "2024-03-07T14:05:09Z Enviar MSG: after\r\n")
        << c.name;
    if (c.left_behind != nullptr) {
      EXPECT_EQ(fresh.ReadFile(today + ".1"), c.left_behind) << c.name;
    }
  }

  // A new day opens the new day's file; the old one gets nothing more.
  UseReadings({Utc(2024, 3, 7, 23, 59, 59), Utc(2024, 3, 7, 23, 59, 59),  //
               Utc(2024, 3, 8, 0, 0, 0), Utc(2024, 3, 8, 0, 0, 0)});
  log_.LogError("late");
  log_.LogError("early");
  EXPECT_EQ(Read("logs/20240307.rabbitmq.error.log"), "2024-03-07T23:59:59Z late\r\n");
  EXPECT_EQ(Read("logs/20240308.rabbitmq.error.log"), "2024-03-08T00:00:00Z early\r\n");
}

// Taking the write permission away from the open file itself (its mode, its owner or its
// group changed in place) is seen from the same stat: the file is opened again, as a fresh
// open would be, and that open failing gives the fallback line instead of an entry written
// through the old permission. The writer is an ordinary user (root passes every permission
// check); as another user the cases that need root to set the file up are left out.
TEST_F(DayLogTest, FileMadeUnwritableInPlaceGivesTheFallbackLine) {
  const std::string today = "logs/20240307.rabbitmq.info.log";
  const bool root = testing::RunsAsRoot();
  const uid_t writer_uid = root ? testing::kNobodyUid : ::getuid();
  const gid_t writer_gid = root ? testing::kNogroupGid : ::getgid();
  struct Case {
    const char* name;
    bool root_owns_it;  // else the writer does; the group is the writer's either way
    mode_t mode;
    void (*change)(const char* path);
  } cases[] = {
      {"made read-only", false, 0644, [](const char* p) { ::chmod(p, 0444); }},
      {"given to another owner", false, 0604, [](const char* p) { ::chown(p, 0, -1); }},
      {"given to another group", true, 0464, [](const char* p) { ::chown(p, -1, 0); }},
  };
  for (const Case& c : cases) {
    if (!root && c.name != std::string_view("made read-only")) continue;
    SCOPED_TRACE(c.name);
    TempDir fresh;
    ScopedChdir into(fresh.path());
    log_.PrepareDirectory();
    ASSERT_EQ(::chmod(fresh.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((fresh.path() + "/logs").c_str(), 0755), 0);
    const std::string path = fresh.path() + "/" + today;
    fresh.WriteFile(today, "");
    ASSERT_EQ(::chown(path.c_str(), c.root_owns_it ? 0 : writer_uid, writer_gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    UseReadings({Utc(2024, 3, 7, 14, 5, 9)});
    const auto as_writer = [&](const char* text) {
      std::optional<testing::ScopedIdentity> writer;
      if (root) {
        ASSERT_TRUE(writer.emplace(writer_uid, writer_gid).ok());
      }
      log_.LogSendMessage(text);
    };

    as_writer("before");
    c.change(path.c_str());
    CapturedStdout output;
    as_writer("after");
    EXPECT_EQ(output.Finish(),
              "==slog== Error al abrir archivo de log open ./" + today + ": permission denied\n");
    EXPECT_EQ(fresh.ReadFile(today), "2024-03-07T14:05:09Z Enviar MSG: before\r\n");
  }
}

TEST_F(DayLogTest, ConcurrentEntriesStayWhole) {
  UseReadings({Utc(2024, 3, 7, 14, 5, 9)});
  constexpr int kThreads = 8;
  constexpr int kEntriesPerThread = 100;
  // Longer than a pipe's atomic write size: only the single append keeps an entry whole.
  constexpr size_t kTextSize = 6000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      const std::string text(kTextSize, static_cast<char>('a' + t));
      for (int i = 0; i < kEntriesPerThread; ++i) {
        if (i % 2 == 0) {
          log_.LogSendMessage(text);
        } else {
          log_.LogReceiveMessage(text);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  const std::string content = Read("logs/20240307.rabbitmq.info.log");
  int counts[kThreads] = {};
  size_t start = 0;
  int entries = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string_view entry(content.data() + start, end - start);
    const std::string_view stamp = "2024-03-07T14:05:09Z ";
    ASSERT_TRUE(entry.starts_with(stamp)) << entry.substr(0, 80);
    entry.remove_prefix(stamp.size());
    const bool send = entry.starts_with("Enviar MSG: ");
    ASSERT_TRUE(send || entry.starts_with("Recibir MSG: ")) << entry.substr(0, 80);
    entry.remove_prefix(send ? 12 : 13);
    ASSERT_EQ(entry.size(), kTextSize);
    const int thread = entry[0] - 'a';
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    ASSERT_EQ(entry.find_first_not_of(entry[0]), std::string_view::npos);
    // Each thread alternates send and receive, starting with send.
    EXPECT_EQ(send, counts[thread] % 2 == 0);
    ++counts[thread];
    ++entries;
    start = end + 2;
  }
  EXPECT_EQ(entries, kThreads * kEntriesPerThread);
  for (int count : counts) EXPECT_EQ(count, kEntriesPerThread);
}

}  // namespace
}  // namespace whk
