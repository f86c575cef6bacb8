// Minimal process log: default format on standard error. Being replaced by the full log.
#include "common/logInit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/clock.h"

namespace quorvia {

void logMessage(std::string_view message, const std::source_location&) {
  static std::mutex mu;
  auto t = processClock().toLocal(processClock().now());
  char head[32];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line(head);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(mu);
  (void)!::write(2, line.data(), line.size());
}

void InitLog(const std::string&) {}
Result<void> createDir(const std::string&) { return {}; }
bool isExist(const std::string&) { return false; }
void DelHisLogFiles(const std::string&, const std::string&) {}
void setConsoleSinkForTest(ConsoleSink*, ConsoleSink*) {}
void resetLogForTest() {}

}  // namespace quorvia
