// A real rollover of the built binary: started in a time zone whose local midnight is a few
// seconds away, it moves to the new day's file and deletes an old one.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;

// A POSIX TZ string whose local time is `secondsBeforeMidnight` seconds short of midnight now,
// and the local dates before and after that midnight.
struct Zone {
  std::string tz;
  std::string dayBefore;
  std::string dayAfter;
};

std::string dateAt(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Zone zoneWithMidnightIn(int secondsBeforeMidnight) {
  std::time_t now = std::time(nullptr);
  long intoDay = static_cast<long>(now % 86400);
  long offset = ((86400 - secondsBeforeMidnight - intoDay) % 86400 + 86400) % 86400;  // local = UTC + offset
  if (offset > 12 * 3600) offset -= 86400;
  // POSIX writes the offset with the opposite sign: "<X>-02:00:00" is two hours east of UTC.
  long a = offset < 0 ? -offset : offset;
  char tz[64];
  std::snprintf(tz, sizeof tz, "<QVX>%c%02ld:%02ld:%02ld", offset < 0 ? '+' : '-', a / 3600, (a / 60) % 60, a % 60);
  std::time_t local = now + offset;
  return Zone{tz, dateAt(local), dateAt(local + secondsBeforeMidnight + 1)};
}

TEST(Rollover, AtLocalMidnightMovesToTheNewDayFileAndDeletesOldFiles) {
  TempDir dir;
  Zone zone = zoneWithMidnightIn(4);
  dir.write("config/application.properties", "proxyPort=" + std::to_string(freePort()) + "\n");
  dir.write("log/2020-01-01.log", "an old day\n");
  dir.write("log/recent.log", "a recent file\n");
  auto old = dir.path() / "log/2020-01-01.log";
  std::time_t fortyDaysAgo = std::time(nullptr) - 40 * 86400;
  utimbuf times{fortyDaysAgo, fortyDaysAgo};
  ASSERT_EQ(utime(old.c_str(), &times), 0);

  Process proc({QUORVIA_BINARY}, dir.path(), {"TZ=" + zone.tz});
  ASSERT_TRUE(proc.waitForOutput("proxyPort:", 10s)) << proc.err();
  std::string before = dir.read("log/" + zone.dayBefore + ".log");
  EXPECT_NE(before.find("proxyPort:"), std::string::npos) << "day file " << zone.dayBefore << " in " << zone.tz;

  ASSERT_TRUE(proc.waitForOutput("删除历史日志文件： 2020-01-01.log\n", 15s)) << proc.out();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "log/recent.log"));
  std::string after = dir.read("log/" + zone.dayAfter + ".log");
  EXPECT_NE(after.find("]" + zone.dayAfter.substr(0, 4) + "/" + zone.dayAfter.substr(5, 2) + "/" + zone.dayAfter.substr(8, 2) +
                       " 00:00:0"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("删除历史日志文件： 2020-01-01.log\n"), std::string::npos) << after;
  // The deletion line went to the new day's file only.
  EXPECT_EQ(dir.read("log/" + zone.dayBefore + ".log").find("删除历史日志文件"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::test
