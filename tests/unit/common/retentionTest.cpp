#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/filePath.h"
#include "common/logInit.h"
#include "fakeTime.h"
#include "support/fakeClock.h"
#include "support/testSupport.h"

namespace quorvia {
namespace {

using test::FakeClock;
using test::ScopedTz;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
// 2024-05-01 00:00:00 UTC; the clock stands 0.7 s after it, and ages count whole seconds.
constexpr std::int64_t kNow = 1714521600;

// Collects the lines; a hook may act on a line as it is written (to change the folder while
// the routine runs).
class HookSink final : public ConsoleSink {
 public:
  bool write(std::string_view line) override {
    lines.emplace_back(line);
    if (hook) hook(line);
    return true;
  }
  std::vector<std::string> lines;
  std::function<void(std::string_view)> hook;
};

class RetentionTest : public ::testing::Test {
 protected:
  RetentionTest()
      : clock_(Clock::TimePoint(std::chrono::seconds(kNow)) + std::chrono::milliseconds(700)) {
    resetLogForTest();
    setProcessClock(&clock_);
    setConsoleSinkForTest(&out_, &err_);
    oldCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("log");
  }
  ~RetentionTest() override {
    fs::current_path(oldCwd_);
    setConsoleSinkForTest(nullptr, nullptr);
    setProcessClock(nullptr);
    resetLogForTest();
  }

  // A file in ./log/ last modified at `mtime` (whole seconds, plus a fraction that must not
  // count).
  void file(const std::string& name, std::int64_t mtime) {
    dir_.write("log/" + name, "x\n");
    touch("log/" + name, mtime);
  }
  static void touch(const std::string& path, std::int64_t mtime) {
    timespec times[2] = {{mtime, 999999999}, {mtime, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The messages of the lines written so far, date and time cut off.
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (const auto& l : err_.lines) m.push_back(l.substr(20));
    return m;
  }
  static bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  }

  ScopedTz tz_{"UTC0"};
  FakeClock clock_;
  HookSink out_, err_;
  TempDir dir_;
  fs::path oldCwd_;
};

TEST_F(RetentionTest, DeletesOnlyLogFilesOlderThanTheLimitByTheirOwnTime) {
  const std::int64_t old = kNow - 40 * kDay;
  file("exact.log", kNow - 30 * kDay);       // exactly 30 days: kept
  file("older.log", kNow - 30 * kDay - 1);   // one second more: deleted
  file("future.log", kNow + 3600);           // kept
  file("notes.log", old);                    // any name ending in .log
  file(".log", old);
  file("x.LOG", old);
  file("x.log.1", old);
  file("x.txt", old);
  file("readonly.log", old);
  ASSERT_EQ(::chmod("log/readonly.log", 0444), 0);
  fs::create_directory("log/y.log");
  touch("log/y.log", old);
  // Links are judged by their own time: z.log is new though its target is old, w.log is old
  // though its target is new, and only the link goes.
  file("old-target.txt", old);
  ASSERT_EQ(::symlink("old-target.txt", "log/z.log"), 0);
  file("new-target.txt", kNow);
  ASSERT_EQ(::symlink("new-target.txt", "log/w.log"), 0);
  touch("log/w.log", old);

  DelHisLogFiles("./log/", "30");

  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "删除历史日志文件： .log\n",
                            "删除历史日志文件： notes.log\n",
                            "删除历史日志文件： older.log\n",
                            "删除历史日志文件： readonly.log\n",
                            "删除历史日志文件： w.log\n",
                        }));
  for (const char* gone : {".log", "notes.log", "older.log", "readonly.log", "w.log"})
    EXPECT_FALSE(exists(std::string("log/") + gone)) << gone;
  for (const char* kept : {"exact.log", "future.log", "x.LOG", "x.log.1", "x.txt", "y.log",
                           "z.log", "old-target.txt", "new-target.txt"})
    EXPECT_TRUE(exists(std::string("log/") + kept)) << kept;
}

TEST_F(RetentionTest, VanishingFilesGiveTheSkipAndDeleteFailureLines) {
  file("a.log", kNow - 40 * kDay);
  file("b.log", kNow - 40 * kDay);
  file("c.log", kNow - 40 * kDay);
  // When a.log is announced, b.log disappears before its time is read; when c.log is
  // announced, it disappears before its delete.
  err_.hook = [](std::string_view line) {
    if (line.ends_with(" a.log\n")) ::unlink("log/b.log");
    if (line.ends_with(" c.log\n")) ::unlink("log/c.log");
  };
  DelHisLogFiles("./log/", "");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "删除历史日志文件： a.log\n",
                            "获取文件信息失败，跳过: b.log lstat log/b.log: no such file or directory\n",
                            "删除历史日志文件： c.log\n",
                            "删除历史日志文件失败: log/c.log remove log/c.log: no such file or directory\n",
                        }));
}

TEST_F(RetentionTest, FolderFailures) {
  dir_.write("plain", "not a folder");
  DelHisLogFiles("./plain", "30");  // exists, but cannot be listed
  DelHisLogFiles("./plain/log/", "30");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "open ./plain: not a directory\n",
                            "mkdir plain: not a directory\n",
                            "创建日志目录失败，清理历史日志中止: mkdir plain: not a directory\n",
                        }));
}

TEST_F(RetentionTest, MissingFolderIsCreated) {
  DelHisLogFiles("./other/", "30");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(fs::is_directory("other"));
}

TEST_F(RetentionTest, LogDaysParsing) {
  struct Case {
    std::string logDays;
    bool parses;
    bool deletes;  // of a file 31 days old
  };
  const std::vector<Case> cases = {
      {"", true, true},          {"30", true, true},          {"+30", true, true},
      {"030", true, true},       {"-2147483648", true, true}, {"2147483647", true, false},
      {" 30", false, false},     {"30 ", false, false},       {"30.5", false, false},
      {"2147483648", false, false}, {"-2147483649", false, false}, {"+", false, false},
      {"abc", false, false},     {"0x1e", false, false},
  };
  for (const auto& c : cases) {
    err_.lines.clear();
    file("old.log", kNow - 31 * kDay);
    DelHisLogFiles("./log/", c.logDays);
    if (c.parses) {
      EXPECT_EQ(messages().size(), c.deletes ? 1u : 0u) << '"' << c.logDays << '"';
    } else {
      EXPECT_EQ(messages(), std::vector<std::string>{"invalid logDays \"" + c.logDays +
                                                      "\": not a decimal number in range\n"})
          << '"' << c.logDays << '"';
    }
    EXPECT_EQ(exists("log/old.log"), !c.deletes) << '"' << c.logDays << '"';
  }
}

TEST(JoinPath, JoinsAndCleansLexically) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  for (const Case& c : std::vector<Case>{
           {"./log/", "2024-01-01.log", "log/2024-01-01.log"},
           {"log", "a.log", "log/a.log"},
           {".//log//./", "a.log", "log/a.log"},
           {"/var/log/", "a.log", "/var/log/a.log"},
           {"../log/", "a.log", "../log/a.log"},
           {"a/../log/", "x", "log/x"},
           {"/../log", "x", "/log/x"},
           {"./", ".log", ".log"},
       }) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace quorvia
