// The settings file reader (initConfig): lines of at most 4096 bytes, CR LF or LF, white space
// trimmed (Unicode included), the first "=" splits key and value, later keys win.
//
// Input: the file's bytes.
//
// Checks:
// - the settings agree with a plain model of the file format, built here from its rules
//   (pieces of a 4096-byte line buffer, a CR held back at the buffer's end);
// - every key and value is non-empty, trimmed, and the key holds no "=";
// - the settings written back as "key=value" lines read back the same.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ProxyApplication.h"
#include "fuzzSupport.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

constexpr std::size_t kBuffer = 4096;

// The file in memory; initConfig reads it through its /proc path.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("settings", 0)) {
    if (fd_ < 0) fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(std::string_view data) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    if (pwrite(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) fail("pwrite");
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::size_t spaceLen(std::string_view s, bool atEnd) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
      "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto sp : kSpaces) {
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = spaceLen(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLen(s, true)) s.remove_suffix(n);
  return s;
}

// The file format's rules, as directly as they can be written.
Settings model(std::string_view file) {
  Settings out;
  auto store = [&out](std::string_view line) {
    line = trim(line);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (!key.empty() && !value.empty()) out[std::string(key)] = std::string(value);
  };
  while (!file.empty()) {
    std::string_view window = file.substr(0, kBuffer);
    if (auto lf = window.find('\n'); lf != std::string_view::npos) {
      std::string_view line = window.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      store(line);
      file.remove_prefix(lf + 1);
    } else if (window.size() < kBuffer) {
      store(window);  // the last line, without a line end
      file = {};
    } else if (window.ends_with('\r')) {
      // A full buffer ending in CR: the CR may start a CR LF, so it waits for the next piece.
      store(window.substr(0, kBuffer - 1));
      file.remove_prefix(kBuffer - 1);
    } else {
      store(window);
      file.remove_prefix(kBuffer);
    }
  }
  return out;
}

std::string text(const Settings& s) {
  std::string t;
  for (const auto& [k, v] : s) t += "[" + k + "]=[" + v + "]\n";
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Settings read = initConfig(file.write(input));
  expectSame("the settings differ from the file format's rules", text(read), text(model(input)));

  std::string back;
  for (const auto& [k, v] : read) {
    if (k.empty() || v.empty() || k.find('=') != std::string::npos || trim(k) != k || trim(v) != v ||
        k.find('\n') != std::string::npos || v.find('\n') != std::string::npos) {
      fail("a stored setting is not trimmed or splits wrongly", k, v);
    }
    back += k + "=" + v + "\n";
  }
  expectSame("settings written back read differently", text(read), text(initConfig(file.write(back))));
  return 0;
}
