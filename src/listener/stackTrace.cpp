/*
 * Turns the calling thread's stack into text. stackTrace() captures up to 64 frames and passes
 * each symbol line through readable(), which swaps the mangled C++ name for its demangled form or
 * returns the line unchanged.
 */
#include "listener/stackTrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace quorvia {

namespace {

// "binary(mangled+0x12) [0x...]" -> the demangled name where one can be found.
std::string readable(const char* sym) {
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // In "binary(+0x12)" the plus directly follows the parenthesis, so there is no name to demangle.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !dem) return s;
  return s.substr(0, open + 1) + dem.get() + s.substr(plus);
}

}  // namespace

std::string stackTrace(std::size_t maxBytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::string line = "\t" + (syms ? readable(syms.get()[i]) : std::string("???")) + "\n";
    // Lines are added whole: the first one that would pass maxBytes ends the trace.
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  if (out.empty()) out = "(no stack trace available)\n";
  return out;
}

}  // namespace quorvia
