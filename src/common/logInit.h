#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace quorvia {

// ---- The process log ------------------------------------------------------------------------
// One log for the whole process. Until the first successful InitLog it writes
// "YYYY/MM/DD hh:mm:ss message" to standard error; afterwards every line is
// "[quorvia-proxy]YYYY/MM/DD hh:mm:ss file.cpp:LINE: message" to standard output and then
// appended to the day file.

// Writes one finished message (a line feed is added unless it already ends with one). Both
// print-line and formatted print end here. Thread-safe; never reports a failed write.
void logMessage(std::string_view message, const std::source_location& where);

// Default text form of one print-line operand.
inline void appendText(std::string& out, std::string_view s) { out.append(s); }
inline void appendText(std::string& out, const char* s) { out.append(s ? s : "<nil>"); }
inline void appendText(std::string& out, const std::string& s) { out.append(s); }
inline void appendText(std::string& out, const Error& e) { out.append(e.text()); }
inline void appendText(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void appendText(std::string& out, T v) {
  out.append(std::to_string(v));
}

// print-line: operands in their default text form, separated by exactly one blank, a line
// feed added. Records the caller's source position:
//   Println("删除历史日志文件：", name);
template <class... Args>
struct Println {
  explicit Println(const Args&... args,
                   const std::source_location& where = std::source_location::current()) {
    std::string msg;
    bool first = true;
    ((first ? void(first = false) : msg.push_back(' '), appendText(msg, args)), ...);
    msg.push_back('\n');
    logMessage(msg, where);
  }
};
template <class... Args>
Println(const Args&...) -> Println<Args...>;

// formatted print: a message already formatted by the caller (fmt::format plus quote() for
// "%q"); a line feed is added only if the message does not end with one.
inline void Printf(std::string_view message,
                   const std::source_location& where = std::source_location::current()) {
  logMessage(message, where);
}

// ---- Set-up ---------------------------------------------------------------------------------

// Points the process log at the console and the day file "<path>YYYY-MM-DD.log" (local date).
// `path` must end with "/". Failures are logged and change nothing.
void InitLog(const std::string& path);

// Creates the folder and its missing parents. Logs and returns the failure.
Result<void> createDir(const std::string& path);

// True when the path exists (status readable, links followed), or when the failure itself
// says that it exists.
bool isExist(const std::string& f);

// Deletes files in `path` whose names end in ".log" and that are older than `logDays` days
// (empty text means "30").
void DelHisLogFiles(const std::string& path, const std::string& logDays);

// ---- For tests ------------------------------------------------------------------------------

// Where lines go instead of the real standard output/error (nullptr restores them): tests
// capture console output through this. The function gets each whole line.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  // Returns false for a failed or short write.
  virtual bool write(std::string_view line) = 0;
};
void setConsoleSinkForTest(ConsoleSink* stdoutSink, ConsoleSink* stderrSink);
// Back to the default state: standard error, no prefix, date and time only.
void resetLogForTest();

}  // namespace quorvia
