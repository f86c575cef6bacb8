#include "stressFixture.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace quorvia::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Unset, empty, non-numeric, zero and negative values all give `fallback`, so "0" cannot switch
// the rounds or the load off.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// The same seed gives the same bytes on every run. Each byte is the low eight bits of one
// generator step.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}


// Returns 0 when the pattern is not found. wrk leaves out its error lines when there was nothing
// to count, so absence does mean zero.
long number(const std::string& text, const std::regex& re, int group = 1) {
  std::smatch m;
  return std::regex_search(text, m, re) ? std::atol(m[group].str().c_str()) : 0;
}

}  // namespace

StressKnobs StressKnobs::fromEnvironment() {
  StressKnobs k;
#ifdef QUORVIA_STRESS_SANITIZED
  // A sanitized proxy is several times slower: a shorter load still runs every path, and
  // the proxy gets longer to settle afterwards.
  k.seconds = 3;
  k.settleFactor = 3;
#endif
  k.rounds = envInt("QUORVIA_STRESS_REPEAT", 1);
  // Read after the sanitizer defaults, with the current value as fallback: the variable overrides
  // a shortened load, and without it the shorter time stays.
  k.seconds = envInt("QUORVIA_STRESS_SECONDS", k.seconds);
  return k;
}

Cores Cores::pick() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  if (cpus.empty()) cpus.push_back(0);
  const std::size_t n = std::clamp<std::size_t>(envInt("QUORVIA_STRESS_PROXY_CORES", 1), 1, cpus.size());
  Cores c;
  c.proxy.clear();
  for (std::size_t i = 0; i < n; ++i) c.proxy += (i ? "," : "") + std::to_string(cpus[i]);
  c.proxyCount = static_cast<int>(n);
  c.load = cpus[std::min(n, cpus.size() - 1)];
  return c;
}

NginxOrigin::NginxOrigin(const Cores& cores, int closingPort) {
  std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : runShell("command -v nginx");
  while (!nginx.empty() && nginx.back() == '\n') nginx.pop_back();
  if (nginx.empty()) {
    failure_ = "nginx is not installed (scripts/setup.sh installs nginx-light)";
    return;
  }
  port_ = freePort();
  closingPort_ = closingPort ? closingPort : freePort();
  // 99 letters and a newline make exactly kSmallSize, 100 bytes.
  small_ = std::string(kSmallSize - 1, 's') + "\n";
  big_ = randomBytes(kBigSize, 7);
  dir_.write("www/small", small_);
  dir_.write("www/big", big_);
  dir_.write("www/dav/.keep", "");
  // Created before the permissions loop so that the workers can write their temporary files here
  // too.
  fs::create_directories(dir_.path() / "tmp");
  // nginx workers drop to an unprivileged user: let them read the files and write uploads.
  for (auto& e : fs::recursive_directory_iterator(dir_.path()))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::others_read | fs::perms::others_write,
                    fs::perm_options::add);
  // The recursive iterator visits only what lies below the folder, so the folder itself needs its
  // own call.
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);

  const std::string d = dir_.path().string();
  // Builds one server block. The port appears twice because /post is proxied back to /posted on
  // the same server; `extra` is placed at server level, where it can override the http settings.
  auto server = [&](int port, const std::string& extra) {
    return " server {\n  listen 127.0.0.1:" + std::to_string(port) + " backlog=4096;\n" + extra + "  root " + d +
           "/www;\n"
           "  location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
           // Answered once the whole body has been read (nginx reads it before passing the
           // request on to itself).
           "  location = /post { proxy_pass http://127.0.0.1:" + std::to_string(port) + "/posted; proxy_http_version 1.1; }\n"
           "  location = /posted { return 200 \"posted\\n\"; }\n"
           // Answered at once; nginx discards the body while the answer goes out.
           "  location = /early { return 200 \"early\\n\"; }\n"
           " }\n";
  };
  // `daemon off` keeps nginx in the foreground, so the process started below stays the nginx
  // master. The second server's keepalive_requests 5 overrides the 1000000 set for http.
  dir_.write("nginx.conf",
             "worker_processes 1;\nworker_rlimit_nofile 16384;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                 "/nginx-error.log;\nevents { worker_connections 8192; }\nhttp {\n access_log off;\n"
                 " default_type application/octet-stream;\n keepalive_timeout 75s;\n keepalive_requests 1000000;\n"
                 " client_max_body_size 64m;\n client_body_buffer_size 1m;\n client_body_temp_path " + d +
                 "/tmp;\n proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " + d + "/tmp;\n uwsgi_temp_path " + d +
                 "/tmp;\n scgi_temp_path " + d + "/tmp;\n" + server(port_, "") +
                 server(closingPort_, "  keepalive_requests 5;\n") + "}\n");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/taskset", "-c", std::to_string(cores.load), nginx, "-c", d + "/nginx.conf", "-p", d},
      dir_.path());
  // Both servers must listen before the origin counts as started; the error log goes into the
  // failure text.
  if (!waitForPort(port_, 10s) || !waitForPort(closingPort_, 10s)) {
    failure_ = "nginx did not start: " + dir_.read("nginx-error.log") + process_->err();
    return;
  }
  started_ = true;
}

ProxyUnderTest::ProxyUnderTest(const std::string& serverUrl, const Cores& cores, std::vector<std::string> wrapper) {
  port_ = freePort();
  dir_.write("config/application.properties",
             "proxyPort=" + std::to_string(port_) + "\nserverUrl=" + serverUrl + "\n");
  std::vector<std::string> argv = std::move(wrapper);
  for (std::string a : {std::string("/usr/bin/taskset"), std::string("-c"), cores.proxy,
                        std::string(QUORVIA_BINARY)})
    argv.push_back(a);
  process_ = std::make_unique<Process>(argv, dir_.path());
  if (!waitForPort(port_, 20s)) return;
  // The start-up lines are all written before the listener opens.
  startupLogSize_ = process_->out().size();
  started_ = true;
}

// Does not wait for the proxy to end: a negative status is reported as still running. Above 128
// the status is 128 plus the signal number, so 139 becomes signal 11, SIGSEGV.
std::string ProxyUnderTest::deathReport() {
  int status = process_->wait(0ms);
  auto signalName = [](int sig) -> std::string {
    switch (sig) {
      case SIGSEGV: return " (SIGSEGV)";
      case SIGABRT: return " (SIGABRT)";
      case SIGBUS: return " (SIGBUS)";
      // Not the proxy's own doing: something else on the machine ended it.
      case SIGTERM: return " (SIGTERM, sent by another process)";
      case SIGKILL: return " (SIGKILL, sent by another process or the kernel)";
      default: return "";
    }
  };
  std::string how = status < 0    ? "still running"
                    : status > 128 ? "killed by signal " + std::to_string(status - 128) + signalName(status - 128)
                                   : "exit status " + std::to_string(status);
  // A sanitizer's report starts with the faulty access and where the memory was freed: the
  // head of standard error is what matters.
  std::string err = process_->err();
  // The right-hand side is evaluated before the assignment, so err.size() is still the full
  // length, not the shortened one.
  if (err.size() > 30000) err = err.substr(0, 30000) + "\n... (" + std::to_string(err.size()) + " bytes in all)";
  return "proxy " + how + "\n--- its standard error:\n" + err +
         "\n--- its last log lines:\n" + logTail();
}

// An unreadable /proc folder, as when the process is gone, gives 0 instead of an exception. A low
// count therefore means something only while the proxy is alive.
int ProxyUnderTest::openDescriptors() const {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/fd", ec);
       !ec && it != fs::end(it); it.increment(ec))
    ++n;
  return n;
}

namespace {

// Open descriptors of `pid` by kind: the link's target up to its first colon ("socket",
// "pipe", "anon_inode") or the whole path of a file.
std::map<std::string, int> descriptorKinds(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    // "socket:[123]" is counted as "socket". A target without a colon, such as "/dev/null", is
    // kept whole because find() then returns npos.
    kinds[target.substr(0, target.find(':'))]++;
  }
  return kinds;
}

}  // namespace

// Counts ends, not pipes: a pipe the proxy holds open on both sides adds 2.
int ProxyUnderTest::openPipeEnds() const {
  auto kinds = descriptorKinds(process_->pid());
  auto it = kinds.find("pipe");
  return it == kinds.end() ? 0 : it->second;
}

std::string ProxyUnderTest::descriptorSummary() const {
  std::string s;
  for (auto& [k, n] : descriptorKinds(process_->pid())) s += k + " " + std::to_string(n) + "; ";
  return s;
}

std::string ProxyUnderTest::logSinceStart() const {
  std::string out = process_->out();
  return out.size() > startupLogSize_ ? out.substr(startupLogSize_) : std::string();
}

std::string ProxyUnderTest::logTail(std::size_t lines) const {
  std::string out = process_->out();
  std::size_t pos = out.size();
  // The first step back lands on the newline that ends the log, hence one step more than `lines`.
  // With lines = 1, "a\nb\n" goes from 4 to 3 to 1 and gives "b\n". Running out of newlines gives
  // the whole log.
  for (std::size_t i = 0; i <= lines && pos != std::string::npos && pos > 0; ++i) pos = out.rfind('\n', pos - 1);
  return pos == std::string::npos ? out : out.substr(pos + 1);
}

// Blocks until wrk exits, about plan.seconds. Tests that need other traffic at the same time start
// it on threads of its own.
WrkResult runWrk(const WrkPlan& plan, const Cores& cores, const fs::path& scratch) {
  WrkResult r;
  std::string script;
  if (!plan.luaScript.empty()) {
    static int counter = 0;
    fs::path p = scratch / ("wrk" + std::to_string(++counter) + ".lua");
    // The temporary stream is closed at the end of this statement, so the script is fully written
    // before wrk opens it.
    std::ofstream(p) << plan.luaScript;
    script = " -s " + p.string();
  }
  // wrk refuses to run with fewer connections than threads, so a single connection gets a single
  // thread.
  int threads = std::min(2, plan.connections);
  std::string cmd = "taskset -c " + std::to_string(cores.load) + " wrk -t" + std::to_string(threads) + " -c" +
                    std::to_string(plan.connections) + " -d" + std::to_string(plan.seconds) + "s --timeout 10s" + script +
                    " http://127.0.0.1:" + std::to_string(plan.port) + plan.path + " 2>&1";
  int status = 0;
  r.output = runShell(cmd, &status);
  // A run that broke off would leave every error counter at 0, so both the exit status and the
  // summary line are required.
  r.ran = status == 0 && r.output.find("requests in") != std::string::npos;
  r.requests = number(r.output, std::regex(R"((\d+) requests in)"));
  r.non2xx = number(r.output, std::regex(R"(Non-2xx or 3xx responses: (\d+))"));
  // One line carries all four counts: "connect 0, read 3, write 0, timeout 1" gives readErrors 3
  // and timeoutErrors 1.
  std::regex socketErrors(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  r.connectErrors = number(r.output, socketErrors, 1);
  r.readErrors = number(r.output, socketErrors, 2);
  r.writeErrors = number(r.output, socketErrors, 3);
  r.timeoutErrors = number(r.output, socketErrors, 4);
  return r;
}

namespace {

const std::regex& linePrefix() {
  static const std::regex re(R"(^\[quorvia-proxy\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^ ]+:\d+: )");
  return re;
}

// Calls `f` with each line, cut after the prefix if it has one. Lines without a prefix are passed
// whole and blank lines as empty messages, so stray output is seen too.
template <class F>
void forEachMessage(const std::string& log, F f) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    f(std::regex_search(line, m, linePrefix()) ? line.substr(static_cast<std::size_t>(m.length(0))) : line);
  }
}

}  // namespace

// A pattern must match the entire message, so one meant for a variable ending needs `.*`. The
// return inside the loop leaves only the lambda and moves on to the next message. With nothing
// allowed, every line is returned.
std::vector<std::string> unexpectedLines(const std::string& log, const std::vector<std::regex>& allowed) {
  std::vector<std::string> out;
  forEachMessage(log, [&](const std::string& msg) {
    for (auto& re : allowed)
      if (std::regex_match(msg, re)) return;
    out.push_back(msg);
  });
  return out;
}

std::vector<std::string> matchingLines(const std::string& log, const std::regex& pattern) {
  std::vector<std::string> out;
  forEachMessage(log, [&](const std::string& msg) {
    if (std::regex_match(msg, pattern)) out.push_back(msg);
  });
  return out;
}

// Matches whole messages as unexpectedLines() does, so a pattern used in both picks out the same
// lines.
std::size_t countLines(const std::string& log, const std::regex& pattern) {
  std::size_t n = 0;
  forEachMessage(log, [&](const std::string& msg) { n += std::regex_match(msg, pattern) ? 1 : 0; });
  return n;
}

}  // namespace quorvia::test
