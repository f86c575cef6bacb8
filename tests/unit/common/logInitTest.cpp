#include "common/logInit.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fakeTime.h"
#include "support/fakeClock.h"
#include "support/testSupport.h"

namespace quorvia {
namespace {

using test::FakeClock;
using test::localTime;
using test::ScopedTz;
using test::TempDir;

// Keeps each write as its own entry, so a test can count write calls as well as compare the text.
// The lock is needed because several threads log at once in one test.
class CaptureSink final : public ConsoleSink {
 public:
  bool write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    // The line is stored even when failure is reported, so failWrites changes just the result the
    // logger sees.
    return !fail_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l;
    return all;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void failWrites() { fail_ = true; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

// Console captured, clock at 2024-05-01 09:03:07 UTC, log back to its start state.
class LogTest : public ::testing::Test {
 protected:
  // localTime depends on TZ, so tz_ must stay declared before clock_. The 999 ms show that
  // fractions are cut, not rounded: the lines still read 09:03:07.
  LogTest() : clock_(localTime(2024, 5, 1, 9, 3, 7, std::chrono::milliseconds(999))) {
    resetLogForTest();
    setProcessClock(&clock_);
    setConsoleSinkForTest(&out_, &err_);
  }
  ~LogTest() override {
    // The sinks and the clock are members of this object, so the log must let go of them before
    // they are destroyed.
    resetLogForTest();
    setConsoleSinkForTest(nullptr, nullptr);
    setProcessClock(nullptr);
  }
  std::string logDir() const { return dir_.path().string() + "/log/"; }

  ScopedTz tz_{"UTC0"};
  FakeClock clock_;
  CaptureSink out_, err_;
  TempDir dir_;
};

TEST_F(LogTest, DefaultFormatGoesToStandardErrorWithoutPrefixOrPosition) {
  Println("hello", 42, true);
  Printf("formatted\n");
  // Println puts blanks between its values and adds the line end; Printf does not double one that
  // is already there.
  EXPECT_EQ(err_.text(), "2024/05/01 09:03:07 hello 42 true\n2024/05/01 09:03:07 formatted\n");
  EXPECT_EQ(out_.text(), "");
}

TEST_F(LogTest, FullFormatOnConsoleAndInDayFile) {
  InitLog(logDir());
  ASSERT_EQ(err_.text(), "");

  // clang-format off
  Println("删除历史日志文件：", "2024-03-30.log"); const int lineA = __LINE__;
  // __LINE__ stands on the same line as the call, so the expected position follows when the code
  // moves. Splitting such a line would break the test.
  Println(); const int lineB = __LINE__;
  Printf("already ended\n"); const int lineC = __LINE__;
  Printf("first\nsecond"); const int lineD = __LINE__;
  Println("ends with blank ", Error("boom")); const int lineE = __LINE__;
  // clang-format on
  std::string head = "[quorvia-proxy]2024/05/01 09:03:07 logInitTest.cpp:";
  // An empty Println still writes its header, a line break inside a message starts no new header,
  // and the blank that ends the last text is kept beside the separating one, giving two.
  std::string expected = head + std::to_string(lineA) + ": 删除历史日志文件： 2024-03-30.log\n" +
                         head + std::to_string(lineB) + ": \n" +
                         head + std::to_string(lineC) + ": already ended\n" +
                         head + std::to_string(lineD) + ": first\nsecond\n" +
                         head + std::to_string(lineE) + ": ends with blank  boom\n";
  EXPECT_EQ(out_.text(), expected);
  EXPECT_EQ(dir_.read("log/2024-05-01.log"), expected);
  // One write call per line on the console.
  EXPECT_EQ(out_.lines().size(), 5u);
}

TEST_F(LogTest, UnknownSourcePositionReadsQuestionMarks) {
  InitLog(logDir());
  logMessage("x", std::source_location());
  // A default source_location has an empty file name and line 0.
  EXPECT_EQ(out_.text(), "[quorvia-proxy]2024/05/01 09:03:07 ???:0: x\n");
}

TEST_F(LogTest, LocalDateNamesTheDayFileAndFieldsAreZeroFilled) {
  ScopedTz tz("<+09>-9");  // 2024-05-01 09:03:07 UTC is 18:03:07 here; 15:00 UTC is the next day
  // The time is read in the +09 zone: 03:04:05 on January 2 is 18:04:05 UTC on January 1. A file
  // named by the UTC date would be 2024-01-01.log and the test would fail.
  clock_.set(localTime(2024, 1, 2, 3, 4, 5));
  InitLog(logDir());
  Printf("m");
  // 35 characters are the 15 of the prefix plus 20 for date, time and the blank after it.
  EXPECT_EQ(dir_.read("log/2024-01-02.log").substr(0, 35), "[quorvia-proxy]2024/01/02 03:04:05 ");
}

TEST_F(LogTest, ExistingDayFileIsAppendedToAndSecondInitLogSameDayLosesNothing) {
  dir_.write("log/2024-05-01.log", "earlier line\n");
  InitLog(logDir());
  Printf("one");
  InitLog(logDir());
  Printf("two");
  std::string content = dir_.read("log/2024-05-01.log");
  ASSERT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  // The first and last match being the same place means the line was written once.
  EXPECT_EQ(content.find("one\n"), content.rfind("one\n"));
  EXPECT_LT(content.find("one\n"), content.find("two\n"));
  // Three line ends are the earlier line, one and two, so InitLog itself adds nothing.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

TEST_F(LogTest, NewDayFileAfterMidnightOnlyOnceInitLogRuns) {
  clock_.set(localTime(2024, 5, 1, 23, 59, 59));
  InitLog(logDir());
  clock_.set(localTime(2024, 5, 2, 0, 0, 0));
  Printf("late");  // new date, old file
  InitLog(logDir());
  Printf("new");
  // Position 15 is right behind the prefix of the first line: it carries the new date although it
  // sits in the old day's file, because the file is chosen when InitLog runs.
  EXPECT_EQ(dir_.read("log/2024-05-01.log").find("2024/05/02 00:00:00"), 15u);
  EXPECT_NE(dir_.read("log/2024-05-01.log").find("late\n"), std::string::npos);
  EXPECT_EQ(dir_.read("log/2024-05-01.log").find("new\n"), std::string::npos);
  EXPECT_NE(dir_.read("log/2024-05-02.log").find("new\n"), std::string::npos);
}

TEST_F(LogTest, DayFileIsCreatedWith0644AndFolderWith0755) {
  // The umask is fixed so that the expected modes do not depend on who runs the tests, and is put
  // back before an assertion can leave the test early.
  mode_t old = ::umask(022);
  InitLog(logDir());
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((logDir() + "2024-05-01.log").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LogTest, UncreatableFolderLogsTwoDefaultLinesAndKeepsStandardError) {
  // A plain file in the middle of the path makes the creation fail for root too, which missing
  // permissions would not.
  dir_.write("file", "not a folder");
  std::string base = dir_.path().string();
  InitLog(base + "/file/log/");
  // The mkdir line names the part of the path that is in the way, the open line the complete file
  // name.
  EXPECT_EQ(err_.text(), "2024/05/01 09:03:07 mkdir " + base + "/file: not a directory\n" +
                             "2024/05/01 09:03:07 open " + base +
                             "/file/log/2024-05-01.log: not a directory\n");
  EXPECT_EQ(out_.text(), "");
  Printf("still default");
  EXPECT_EQ(err_.lines().back(), "2024/05/01 09:03:07 still default\n");
}

TEST_F(LogTest, FailedInitLogKeepsThePreviousDayFile) {
  InitLog(logDir());
  dir_.write("file", "x");
  InitLog(dir_.path().string() + "/file/");
  Printf("after");
  // The failure message itself goes to the day file still in use.
  EXPECT_NE(dir_.read("log/2024-05-01.log").find("open " + dir_.path().string() +
                                                  "/file/2024-05-01.log: not a directory\n"),
            std::string::npos);
  EXPECT_NE(dir_.read("log/2024-05-01.log").find("after\n"), std::string::npos);
}

TEST_F(LogTest, DayFileGetsTheLineEvenWhenTheConsoleWriteFails) {
  InitLog(logDir());
  out_.failWrites();
  Printf("kept");
  EXPECT_NE(dir_.read("log/2024-05-01.log").find("kept\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWholeAcrossASwitchOfTheDayFile) {
  InitLog(logDir());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) Printf("writer " + std::to_string(w) + " line " + std::to_string(i));
    });
  }
  // InitLog runs here while the four writers are logging, so a reopening that truncated the file
  // or split a line would show up below.
  for (int i = 0; i < 20; ++i) InitLog(logDir());
  for (auto& t : writers) t.join();

  std::string content = dir_.read("log/2024-05-01.log");
  // Equal order in both places needs the console and file writes of one line to happen as one
  // step; two threads could otherwise swap between them.
  EXPECT_EQ(content, out_.text());  // same lines, same order
  std::istringstream in(content);
  std::string line;
  int count = 0;
  const std::regex whole(R"(\[quorvia-proxy\]2024/05/01 09:03:07 logInitTest\.cpp:\d+: writer \d line \d+)");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  // Four writers with 200 lines each give 800, so a lost line is noticed even if the remaining
  // ones are whole.
  EXPECT_EQ(count, 800);
}

// The real standard output, not a capture: it runs in a child process.
class RealConsoleDeathTest : public ::testing::Test {
 protected:
  ScopedTz tz_{"UTC0"};
  TempDir dir_;
};

// googletest runs suites whose name ends in DeathTest ahead of the others, so the child is forked
// before the threads of the tests above exist.
TEST_F(RealConsoleDeathTest, ClosedOrBrokenStandardOutputStillFillsTheDayFile) {
  const std::string logDir = dir_.path().string() + "/log/";
  FakeClock clock(localTime(2024, 5, 1, 9, 3, 7));
  // Statements inside the macro all carry the line on which it begins.
  const std::string at = "logInitTest.cpp:" + std::to_string(__LINE__ + 1) + ": ";
  // With descriptor 1 closed, a plain open in InitLog would be handed number 1, and console output
  // would land in the day file; the exact comparison below catches that. Exit codes 3 and 4 mark a
  // failed set-up, and death by SIGPIPE is not an exit with code 0 either, so each of them fails
  // the test.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);  // as a plain process starts, whatever ran the tests
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        ::close(fds[0]);
        setProcessClock(&clock);
        ::close(STDOUT_FILENO);
        InitLog(logDir);
        Printf("closed console");
        // Now a pipe whose reading end is gone: the write must fail, not kill the process.
        if (::dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(4);
        Printf("broken pipe");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string content = dir_.read("log/2024-05-01.log");
  EXPECT_EQ(content,
            "[quorvia-proxy]2024/05/01 09:03:07 " + at + "closed console\n" +
            "[quorvia-proxy]2024/05/01 09:03:07 " + at + "broken pipe\n");
}

TEST(IsExist, FollowsLinksAndAnyKindCounts) {
  TempDir dir;
  dir.write("f", "");
  std::string base = dir.path().string();
  ASSERT_EQ(::symlink((base + "/f").c_str(), (base + "/good").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/none").c_str(), (base + "/dangling").c_str()), 0);
  EXPECT_TRUE(isExist(base));
  EXPECT_TRUE(isExist(base + "/f"));
  EXPECT_TRUE(isExist(base + "/good"));
  // The link itself is there, but its target is not, and the target decides.
  EXPECT_FALSE(isExist(base + "/dangling"));
  EXPECT_FALSE(isExist(base + "/none"));
  EXPECT_FALSE(isExist(base + "/f/below"));
}

TEST(CreateDir, MakesMissingParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  // The dot, the doubled slash and the slash at the end must not count as folders of their own:
  // the result is a/b/c.
  std::string p = dir.path().string() + "/a/./b//c/";
  ASSERT_TRUE(createDir(p).ok());
  EXPECT_TRUE(isExist(dir.path().string() + "/a/b/c"));
  EXPECT_TRUE(createDir(p).ok());
}

}  // namespace
}  // namespace quorvia
