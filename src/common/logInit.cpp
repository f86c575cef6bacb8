#include "common/logInit.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/filePath.h"
#include "common/sysError.h"

namespace quorvia {
namespace {

constexpr std::string_view kPrefix = "[quorvia-proxy]";

std::atomic<ConsoleSink*> stdoutSinkForTest{nullptr};
std::atomic<ConsoleSink*> stderrSinkForTest{nullptr};

// One write call; a signal that arrives before anything was written is not a failure.
bool writeWhole(int fd, std::string_view line) {
  for (;;) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && static_cast<std::size_t>(n) == line.size();
  }
}

// A console that is a pipe nobody reads any more must not end the process: the write fails
// like any other console failure. SIGPIPE is held back for this thread during the write, and
// one that the write raised is taken off again.
bool writeConsoleFd(int fd, std::string_view line) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  const bool ok = writeWhole(fd, line);
  if (!ok && errno == EPIPE && !alreadyPending) {
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool writeConsole(int fd, std::atomic<ConsoleSink*>& sink, std::string_view line) {
  if (ConsoleSink* s = sink.load(std::memory_order_acquire)) return s->write(line);
  return writeConsoleFd(fd, line);
}

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual bool write(std::string_view line) = 0;
};

class StderrOutput final : public LogOutput {
 public:
  bool write(std::string_view line) override {
    return writeConsole(STDERR_FILENO, stderrSinkForTest, line);
  }
};

// Standard output first, then the day file. The file gets the line even when the console
// write fails: a service without a console would otherwise lose its whole log.
class TeeOutput final : public LogOutput {
 public:
  explicit TeeOutput(int fd) : fd_(fd) {}
  ~TeeOutput() override { ::close(fd_); }
  TeeOutput(const TeeOutput&) = delete;
  TeeOutput& operator=(const TeeOutput&) = delete;

  bool write(std::string_view line) override {
    bool consoleOk = writeConsole(STDOUT_FILENO, stdoutSinkForTest, line);
    bool fileOk = writeWhole(fd_, line);
    return consoleOk && fileOk;
  }

 private:
  int fd_;
};

enum HeaderPieces : unsigned { kDate = 1, kTime = 2, kSource = 4 };

struct ProcessLog {
  std::mutex mu;
  std::shared_ptr<LogOutput> output = std::make_shared<StderrOutput>();
  std::string prefix;
  unsigned pieces = kDate | kTime;
};

ProcessLog& processLog() {
  // Never destroyed: threads may still log while static destructors run at exit.
  static ProcessLog* log = new ProcessLog;
  return *log;
}

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void appendDate(std::string& out, const CivilTime& t, char sep) {
  char year[16];
  int n = std::snprintf(year, sizeof year, "%04d", t.year);
  out.append(year, static_cast<std::size_t>(n));
  out.push_back(sep);
  appendTwo(out, t.month);
  out.push_back(sep);
  appendTwo(out, t.day);
}

std::string_view baseName(const char* file) {
  std::string_view f = file ? file : "";
  auto slash = f.find_last_of('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// A decimal text with an optional sign, in the range of a 32-bit signed integer.
Result<std::int64_t> parseLogDays(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool digitsOnly = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  std::int64_t value = 0;
  bool inRange = digitsOnly;
  for (char c : s) {
    if (!inRange) break;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) inRange = false;
  }
  if (inRange) {
    if (negative) value = -value;
    inRange = value >= std::numeric_limits<std::int32_t>::min() &&
              value <= std::numeric_limits<std::int32_t>::max();
  }
  if (!inRange) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        quoted.push_back('\\');
        quoted.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        quoted.append(esc);
      } else {
        quoted.push_back(static_cast<char>(c));
      }
    }
    quoted.push_back('"');
    return Error("invalid logDays " + quoted + ": not a decimal number in range");
  }
  return value;
}

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool kindKnown = false;
};

// The whole listing, or the failure; a listing that breaks off part-way is a failure.
Result<std::vector<DirEntry>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return sysError("open", path, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return sysError("readdirent", path, err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    if (e->d_type != DT_UNKNOWN) {
      entry.kindKnown = true;
      entry.isDir = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::int64_t wholeSeconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Removes "." elements and doubled separators only: folding ".." would step out of a link
// differently from what the file system does when the folders are made one by one.
std::vector<std::string> folderChain(std::string_view path) {
  std::vector<std::string> chain;
  std::string current = !path.empty() && path.front() == '/' ? "/" : "";
  forEachPathElement(path, [&](std::string_view part) {
    if (!current.empty() && current.back() != '/') current.push_back('/');
    current.append(part);
    chain.push_back(current);
  });
  return chain;
}

}  // namespace

void logMessage(std::string_view message, const std::source_location& where) {
  // The time is read before the lock: waiting for the lock must not move the stamp.
  Clock& clock = processClock();
  CivilTime t = clock.toLocal(clock.now());

  ProcessLog& log = processLog();
  std::lock_guard lock(log.mu);
  std::string line;
  line.reserve(log.prefix.size() + 48 + message.size());
  line.append(log.prefix);
  if (log.pieces & kDate) {
    appendDate(line, t, '/');
    line.push_back(' ');
  }
  if (log.pieces & kTime) {
    appendTwo(line, t.hour);
    line.push_back(':');
    appendTwo(line, t.minute);
    line.push_back(':');
    appendTwo(line, t.second);
    line.push_back(' ');
  }
  if (log.pieces & kSource) {
    std::string_view file = baseName(where.file_name());
    if (file.empty()) {
      line.append("???:0: ");
    } else {
      line.append(file);
      line.push_back(':');
      line.append(std::to_string(where.line()));
      line.append(": ");
    }
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  (void)log.output->write(line);
}

void InitLog(const std::string& path) {
  if (!isExist(path)) (void)createDir(path);

  Clock& clock = processClock();
  std::string fileName = path;
  appendDate(fileName, clock.toLocal(clock.now()), '-');
  fileName.append(".log");

  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Println(sysError("open", fileName, errno));
    return;
  }
  if (fd <= STDERR_FILENO) {
    // Started with a standard stream closed: the day file must not take its number, or the
    // console writes would land in the file as well.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high >= 0) {
      ::close(fd);
      fd = high;
    }
  }
  std::shared_ptr<LogOutput> tee = std::make_shared<TeeOutput>(fd);

  ProcessLog& log = processLog();
  {
    std::lock_guard lock(log.mu);
    // The previous tee, and with it the previous day file, is released after the switch,
    // outside the lock.
    std::swap(log.output, tee);
  }
  {
    std::lock_guard lock(log.mu);
    log.prefix = kPrefix;
  }
  {
    std::lock_guard lock(log.mu);
    log.pieces = kDate | kTime | kSource;
  }
}

Result<void> createDir(const std::string& path) {
  // 0755, not wider: a log folder that every local user may write to lets them delete or
  // forge the log.
  for (const std::string& folder : folderChain(path)) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      Error err = sysError("mkdir", folder, ENOTDIR);
      Println{err};
      return err;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
      int e = errno;
      // Someone else may have made it in the meantime.
      if (e == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      Error err = sysError("mkdir", folder, e);
      Println{err};
      return err;
    }
  }
  return {};
}

bool isExist(const std::string& f) {
  struct stat st{};
  if (::stat(f.c_str(), &st) == 0) return true;
  return errno == EEXIST || errno == ENOTEMPTY;
}

void DelHisLogFiles(const std::string& path, const std::string& logDays) {
  if (!isExist(path)) {
    Result<void> made = createDir(path);
    if (!made) {
      Println("创建日志目录失败，清理历史日志中止:", made.error());
      return;
    }
  }

  Result<std::int64_t> days = parseLogDays(logDays.empty() ? std::string("30") : logDays);
  if (!days) {
    Println(days.error());
    return;
  }
  const std::int64_t limit = *days * 86400;
  const std::int64_t now = wholeSeconds(processClock().now());

  auto listing = listFolder(path);
  if (!listing) {
    Println(listing.error());
    return;
  }

  for (const DirEntry& entry : *listing) {
    if (entry.kindKnown && entry.isDir) continue;
    std::string full = joinPath(path, entry.name);
    // Links are judged by their own time and never followed.
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) {
      Println("获取文件信息失败，跳过:", entry.name, sysError("lstat", full, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    const std::int64_t age = now - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const std::string_view name = entry.name;
    if (limit < age && name.size() >= 4 && name.substr(name.size() - 4) == ".log") {
      Println("删除历史日志文件：", entry.name);
      // unlink does not look at the file's own permission bits, so a read-only file goes too.
      if (::unlink(full.c_str()) != 0) {
        Println("删除历史日志文件失败:", full, sysError("remove", full, errno));
      }
    }
  }
}

void setConsoleSinkForTest(ConsoleSink* stdoutSink, ConsoleSink* stderrSink) {
  // Taken under the log lock so that no line is half-way through the old sink.
  ProcessLog& log = processLog();
  std::lock_guard lock(log.mu);
  stdoutSinkForTest.store(stdoutSink, std::memory_order_release);
  stderrSinkForTest.store(stderrSink, std::memory_order_release);
}

void resetLogForTest() {
  ProcessLog& log = processLog();
  std::shared_ptr<LogOutput> old = std::make_shared<StderrOutput>();
  std::lock_guard lock(log.mu);
  std::swap(log.output, old);
  log.prefix.clear();
  log.pieces = kDate | kTime;
}

}  // namespace quorvia
