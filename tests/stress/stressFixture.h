#pragma once

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/testSupport.h"

namespace quorvia::test {

// How long and how often: the load of one round lasts `seconds`; each scenario runs `rounds`
// rounds, each with a fresh proxy. QUORVIA_STRESS_REPEAT sets the rounds (default 1),
// QUORVIA_STRESS_SECONDS the load time; sanitizer builds default to a shorter load and wait
// longer for the proxy to settle.
struct StressKnobs {
  int rounds = 1;
  int seconds = 6;
  int settleFactor = 1;  // time limits after the load are multiplied by this
  static StressKnobs fromEnvironment();
};

// The two cores: the proxy runs alone on one, the load (wrk, the origin, our own clients) on
// the other. On a single-core machine both are the same.
// The proxy's cores (a CPU list for taskset: one core, or QUORVIA_STRESS_PROXY_CORES of them)
// and the one core of the load and the origin, the next one where there is one.
struct Cores {
  std::string proxy = "0";
  int proxyCount = 1;  // CPUs in `proxy`: the proxy runs an I/O thread on each
  int load = 0;
  static Cores pick();
};

// nginx in a private prefix on loopback: /small (100 bytes), /big (1 MiB), PUT into /dav/,
// POST to /post (answered after the body was read and discarded). Two servers: `port` keeps
// connections alive for long, `closingPort` closes each connection after 5 requests.
class NginxOrigin {
 public:
  static constexpr std::size_t kSmallSize = 100;
  static constexpr std::size_t kBigSize = 1 << 20;
  // `closingPort` 0: a free port of its own.
  explicit NginxOrigin(const Cores& cores, int closingPort = 0);
  bool started() const { return started_; }
  std::string failure() const { return failure_; }
  int port() const { return port_; }
  int closingPort() const { return closingPort_; }
  const std::string& small() const { return small_; }
  const std::string& big() const { return big_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = 0;
  int closingPort_ = 0;
  std::string small_;
  std::string big_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
  std::string failure_;
};

// The built binary, pinned to one core, in a temp working folder with its settings file.
// `wrapper` goes before the taskset command line (e.g. a private mount namespace).
class ProxyUnderTest {
 public:
  ProxyUnderTest(const std::string& serverUrl, const Cores& cores,
                 std::vector<std::string> wrapper = {});
  bool started() const { return started_; }
  int port() const { return port_; }
  int pid() const { return process_->pid(); }
  bool alive() { return process_->running(); }
  // How the process ended, its standard error (a sanitizer's report lands there) and its last
  // log lines: what a failure message needs.
  std::string deathReport();
  int openDescriptors() const;
  // Those of them that are pipe ends.
  int openPipeEnds() const;
  std::string descriptorSummary() const;
  // Log lines written after start-up.
  std::string logSinceStart() const;
  std::string logTail(std::size_t lines = 30) const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::size_t startupLogSize_ = 0;
  bool started_ = false;
};

struct WrkResult {
  bool ran = false;
  long requests = 0;
  long non2xx = 0;
  long connectErrors = 0, readErrors = 0, writeErrors = 0, timeoutErrors = 0;
  std::string output;
  bool clean() const {
    return ran && requests > 0 && non2xx == 0 && connectErrors == 0 && readErrors == 0 && writeErrors == 0 &&
           timeoutErrors == 0;
  }
};

struct WrkPlan {
  int port = 0;
  std::string path;
  int connections = 50;
  int seconds = 6;
  std::string luaScript;  // empty: plain GET
};

// Runs wrk on the load core with keep-alive connections (HTTP/1.1), waiting up to 10 s for
// each answer.
WrkResult runWrk(const WrkPlan& plan, const Cores& cores, const std::filesystem::path& scratch);

// The lines of `log` (after the line prefix) that match none of `allowed`.
std::vector<std::string> unexpectedLines(const std::string& log, const std::vector<std::regex>& allowed);
// How many lines of `log` match `pattern`.
std::size_t countLines(const std::string& log, const std::regex& pattern);
// The messages of the log that match `pattern`, without their prefixes.
std::vector<std::string> matchingLines(const std::string& log, const std::regex& pattern);

}  // namespace quorvia::test
