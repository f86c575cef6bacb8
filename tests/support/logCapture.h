#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logInit.h"

namespace quorvia::test {

// Takes the process log's console output, line by line, while it lives.
class LogCapture : public ConsoleSink {
 public:
  LogCapture() { setConsoleSinkForTest(this, this); }
  ~LogCapture() override { setConsoleSinkForTest(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return true;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Every line as it was written, one after the other.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

  // The message parts of all lines (after the time stamp and, if present, the source position).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto line : lines()) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
      // "YYYY/MM/DD hh:mm:ss " then, once a log file is set up, "file.cpp:LINE: ".
      std::string msg = line.size() > 20 ? line.substr(20) : line;
      if (auto p = msg.find(".cpp:"); p != std::string::npos && p < msg.find(' ')) {
        msg = msg.substr(msg.find(": ", p) + 2);
      }
      out.push_back(msg);
    }
    return out;
  }

  // Polls until the log holds `needle` or `limit` passes.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text().find(needle) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quorvia::test
