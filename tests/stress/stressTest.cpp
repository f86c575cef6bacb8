// The built binary pinned to one core behind a real nginx, under keep-alive load from wrk on
// the other core: many connections, large answers, uploads, clients that vanish half-way, an
// origin that closes its connections often, and an upstream name whose first address stalls.
// After each round the process must be alive, every client that stayed must have had whole
// answers, a fresh request must be answered at once, the descriptors must go back to where
// they were, and the log must hold only the lines the round explains.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/splicePipe.h"
#include "stressClients.h"
#include "stressFixture.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Cancellations of the requests in flight when wrk stops at the end of its run (it closes
// its connections then) or when a vanishing client leaves before its answer.
const std::regex kCanceled("http: proxy error: (context canceled|quorvia: request canceled)");

bool haveTool(const std::string& name) {
  int st = 0;
  runShell("command -v " + name + " >/dev/null 2>&1", &st);
  return st == 0;
}

// The test's own client threads share the load core with wrk and nginx.
void pinToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Requests whose answers are checked byte for byte while the load runs.
enum class Check { Small, Big, UploadRoundTrip, PostRead };

struct CheckedTraffic {
  int requests = 0;
  std::vector<std::string> failures;
};

CheckedTraffic runCheckedTraffic(int port, const NginxOrigin& origin, std::vector<Check> plan,
                                 Clock::time_point until, int maxRounds, int core) {
  pinToCore(core);
  CheckedTraffic out;
  std::mt19937 rng(11);
  RawClient conn;
  auto fail = [&](const std::string& what, const Answer& a) {
    if (out.failures.size() < 10)
      out.failures.push_back(what + ": status " + std::to_string(a.status) + ", " +
                             (a.problem.empty() ? "wrong bytes" : a.problem) + "\n" + a.head.substr(0, 300));
  };
  auto ask = [&](const std::string& request) {
    if (!conn.connected()) conn = RawClient(port);
    Answer a = exchange(conn, request, 20s);
    ++out.requests;
    if (!a.mayReuse) conn.close();
    return a;
  };
  for (int round = 0; round < maxRounds && Clock::now() < until; ++round) {
    for (Check c : plan) {
      switch (c) {
        case Check::Small: {
          Answer a = ask(requestText("GET", "/small"));
          if (!a.whole || a.status != 200 || a.body != origin.small()) fail("GET /small", a);
          break;
        }
        case Check::Big: {
          Answer a = ask(requestText("GET", "/big"));
          if (!a.whole || a.status != 200 || a.body != origin.big()) fail("GET /big", a);
          break;
        }
        case Check::UploadRoundTrip: {
          std::string body(100000 + rng() % 100000, '\0');
          for (auto& ch : body) ch = static_cast<char>(rng());
          std::string path = "/dav/checked-" + std::to_string(round) + ".bin";
          Answer put = ask(requestText("PUT", path, body));
          if (!put.whole || (put.status != 201 && put.status != 204)) {
            fail("PUT " + path, put);
            break;
          }
          Answer back = ask(requestText("GET", path));
          if (!back.whole || back.status != 200 || back.body != body) fail("GET " + path + " after PUT", back);
          break;
        }
        case Check::PostRead: {
          Answer a = ask(requestText("POST", "/post", std::string(70000, 'p')));
          if (!a.whole || a.status != 200 || a.body != "posted\n") fail("POST /post", a);
          break;
        }
      }
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines, std::size_t max = 20) {
  std::string s;
  for (std::size_t i = 0; i < lines.size() && i < max; ++i) s += "  " + lines[i] + "\n";
  if (lines.size() > max) s += "  ... " + std::to_string(lines.size() - max) + " more\n";
  return s;
}

class OneCoreProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"wrk", "taskset", "nginx"}) {
      if (!haveTool(tool) && !(std::string(tool) == "nginx" && fs::exists("/usr/sbin/nginx")))
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    }
    knobs_ = StressKnobs::fromEnvironment();
    cores_ = Cores::pick();
  }

  void startOrigin(int closingPort = 0) {
    origin_ = std::make_unique<NginxOrigin>(cores_, closingPort);
    ASSERT_TRUE(origin_->started()) << origin_->failure();
  }

  std::string originUrl(bool closing = false) const {
    return "http://127.0.0.1:" + std::to_string(closing ? origin_->closingPort() : origin_->port());
  }

  WrkPlan wrk(const std::string& path, int connections, std::string lua = {}) const {
    return WrkPlan{proxy_->port(), path, connections, knobs_.seconds, std::move(lua)};
  }

  void expectClean(const WrkResult& r, const std::string& what) {
    EXPECT_TRUE(r.clean()) << what << ": wrk saw failures (non-2xx " << r.non2xx << ", connect " << r.connectErrors
                           << ", read " << r.readErrors << ", write " << r.writeErrors << ", timeout "
                           << r.timeoutErrors << ")\n"
                           << r.output;
  }

  void expectWhole(const CheckedTraffic& t, const std::string& what) {
    EXPECT_GT(t.requests, 0) << what;
    EXPECT_TRUE(t.failures.empty()) << what << ": " << t.failures.size() << " answers not whole or not exact:\n"
                                    << joined(t.failures);
  }

  // Runs `rounds` rounds of: a fresh proxy, one request to warm it up, `load`, then the checks
  // every scenario shares. `allowed`: the log lines the load may cause.
  void runRounds(const std::string& serverUrl, const std::function<void()>& load, std::vector<std::regex> allowed,
                 std::vector<std::string> wrapper = {}) {
    for (int round = 1; round <= knobs_.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(knobs_.rounds));
      runRound(serverUrl, load, allowed, wrapper);
      if (HasFailure()) return;
    }
  }

  void runRound(const std::string& serverUrl, const std::function<void()>& load, const std::vector<std::regex>& allowed,
                const std::vector<std::string>& wrapper) {
    proxy_ = std::make_unique<ProxyUnderTest>(serverUrl, cores_, wrapper);
    ASSERT_TRUE(proxy_->started()) << "the proxy did not start listening\n" << proxy_->deathReport();

    auto warmStart = Clock::now();
    {
      RawClient c(proxy_->port());
      Answer a = exchange(c, requestText("GET", "/small"), 30s);
      ASSERT_TRUE(a.whole && a.status == 200 && a.body == origin_->small())
          << "warm-up request: " << a.problem << "\n" << a.head << proxy_->logTail();
    }
    warmUp_ = Clock::now() - warmStart;
    std::this_thread::sleep_for(200ms);
    const int baseline = proxy_->openDescriptors() - proxy_->openPipeEnds();
    const int baselinePipes = proxy_->openPipeEnds();

    load();

    ASSERT_TRUE(proxy_->alive()) << "the proxy died under load\n" << proxy_->deathReport();

    // A request after the load is answered at once: nothing is left stuck in the way.
    {
      auto limit = std::chrono::milliseconds(1000 * knobs_.settleFactor);
      auto start = Clock::now();
      RawClient c(proxy_->port());
      Answer a = exchange(c, requestText("GET", "/small"), limit);
      EXPECT_TRUE(a.whole && a.status == 200 && a.body == origin_->small())
          << "a fresh request after the load was not answered within " << limit.count() << " ms ("
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms): "
          << a.problem << "\n"
          << a.head;
    }

    // Client connections are gone; what may stay is the pool's idle upstream connections (two
    // at most, one of them there at the baseline already) and one the fresh request may still
    // be closing. Pipes apart: each of the proxy's I/O threads keeps a few for the next large
    // body.
    const int allowedAbove = 4;
    const int allowedPipeEnds =
        baselinePipes + 2 * static_cast<int>(SplicePipe::kKeptPerThread) * cores_.proxyCount;
    auto settleEnd = Clock::now() + std::chrono::seconds(5 * knobs_.settleFactor);
    int pipes = proxy_->openPipeEnds();
    int open = proxy_->openDescriptors() - pipes;
    while ((open > baseline + allowedAbove || pipes > allowedPipeEnds) && Clock::now() < settleEnd) {
      std::this_thread::sleep_for(100ms);
      pipes = proxy_->openPipeEnds();
      open = proxy_->openDescriptors() - pipes;
    }
    EXPECT_LE(open, baseline + allowedAbove)
        << "descriptors other than pipes did not go back after the load: " << baseline << " before, " << open
        << " now (" << proxy_->descriptorSummary() << ")";
    EXPECT_LE(pipes, allowedPipeEnds) << "pipes left open beyond those kept for the next body: " << baselinePipes
                                      << " before, " << pipes << " now (" << proxy_->descriptorSummary() << ")";

    ASSERT_TRUE(proxy_->alive()) << "the proxy died after the load\n" << proxy_->deathReport();

    std::string log = proxy_->logSinceStart();
    auto odd = unexpectedLines(log, allowed);
    EXPECT_TRUE(odd.empty()) << odd.size() << " unexpected log lines:\n" << joined(odd);
    // A failed answer that the load saw has its reason among the lines allowed: show them.
    if (HasFailure()) std::cout << "[ errors   ] the proxy's error lines:\n" << joined(matchingLines(log, std::regex("http: proxy error: (?!context canceled|quorvia: HTTP/1.x transport connection broken: malformed).*"))) << "\n";
    std::cout << "[ round    ] " << countLines(log, kCanceled) << " cancellation lines, descriptors " << baseline
              << " -> " << open << ", pipe ends " << baselinePipes << " -> " << pipes << "\n";
  }

  StressKnobs knobs_;
  Cores cores_;
  std::unique_ptr<NginxOrigin> origin_;
  std::unique_ptr<ProxyUnderTest> proxy_;
  Clock::duration warmUp_{};
};

TEST_F(OneCoreProxy, SmallAnswersOn50KeepAliveConnections) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  runRounds(originUrl(), [&] { expectClean(runWrk(wrk("/small", 50), cores_, origin_->dir()), "50 connections"); },
            {kCanceled});
}

TEST_F(OneCoreProxy, SmallAnswersOn500KeepAliveConnections) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  runRounds(originUrl(), [&] { expectClean(runWrk(wrk("/small", 500), cores_, origin_->dir()), "500 connections"); },
            {kCanceled});
}

TEST_F(OneCoreProxy, OneMebibyteAnswers) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  runRounds(originUrl(),
            [&] {
              auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
              auto checked = std::async(std::launch::async, runCheckedTraffic, proxy_->port(), std::cref(*origin_),
                                        std::vector<Check>{Check::Big}, until, 1000, cores_.load);
              expectClean(runWrk(wrk("/big", 20), cores_, origin_->dir()), "1 MiB answers");
              expectWhole(checked.get(), "our own 1 MiB downloads");
            },
            {kCanceled});
}

TEST_F(OneCoreProxy, UploadsReadWholeAndAnsweredEarly) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  const std::string put = "wrk.method = \"PUT\"\nwrk.body = string.rep(\"u\", 262144)\n";
  const std::string post = "wrk.method = \"POST\"\nwrk.body = string.rep(\"p\", 65536)\n";
  runRounds(originUrl(),
            [&] {
              auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
              auto checked = std::async(std::launch::async, runCheckedTraffic, proxy_->port(), std::cref(*origin_),
                                        std::vector<Check>{Check::UploadRoundTrip, Check::PostRead}, until, 1000,
                                        cores_.load);
              auto puts = std::async(std::launch::async, runWrk, wrk("/dav/wrk.bin", 16, put), cores_, origin_->dir());
              auto early = std::async(std::launch::async, runWrk, wrk("/early", 16, post), cores_, origin_->dir());
              expectClean(runWrk(wrk("/post", 16, post), cores_, origin_->dir()), "POST read whole by the origin");
              expectClean(puts.get(), "PUT of 256 KiB");
              expectClean(early.get(), "POST answered before the origin read it");
              expectWhole(checked.get(), "our own uploads read back");
            },
            {kCanceled});
}

TEST_F(OneCoreProxy, ClientsVanishingMidRequestAndMidAnswer) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  runRounds(originUrl(),
            [&] {
              auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
              std::atomic<bool> stop{false};
              VanishPlan plan{proxy_->port(), "/small", "/big", NginxOrigin::kBigSize, "/dav/vanish.bin", "/post"};
              std::vector<std::future<int>> vanishers;
              for (int i = 0; i < 2; ++i)
                vanishers.push_back(std::async(std::launch::async, [&] {
                  pinToCore(cores_.load);
                  return runVanishingClients(plan, until, stop);
                }));
              auto checked = std::async(std::launch::async, runCheckedTraffic, proxy_->port(), std::cref(*origin_),
                                        std::vector<Check>{Check::Small, Check::Big, Check::PostRead}, until, 1000,
                                        cores_.load);
              expectClean(runWrk(wrk("/small", 50), cores_, origin_->dir()), "the clients that stayed");
              stop = true;
              int gone = 0;
              for (auto& v : vanishers) gone += v.get();
              EXPECT_GT(gone, 0);
              std::cout << "[ vanished ] " << gone << " clients\n";
              expectWhole(checked.get(), "our own clients that stayed");
            },
            {kCanceled,
             // A client that broke its upload off: the upstream request fails on the body.
             std::regex("http: proxy error: unexpected EOF"),
             std::regex("http: proxy error: read tcp [^ ]+->[^ ]+: connection reset by peer")});
}

TEST_F(OneCoreProxy, OriginClosingKeepAliveConnectionsOften) {
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  runRounds(originUrl(true),
            [&] {
              auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
              auto checked = std::async(std::launch::async, runCheckedTraffic, proxy_->port(), std::cref(*origin_),
                                        std::vector<Check>{Check::Small, Check::Big, Check::UploadRoundTrip}, until,
                                        1000, cores_.load);
              expectClean(runWrk(wrk("/small", 50), cores_, origin_->dir()), "origin closing after 5 requests");
              expectWhole(checked.get(), "our own clients");
            },
            {kCanceled});
}

// A listener on [::1] whose backlog is full and that never accepts: a connect there neither
// succeeds nor fails, as with an address that drops packets.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin6_port);
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(c);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        stalls_ = true;
        break;
      }
    }
  }
  ~StalledListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  bool stalls() const { return stalls_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool stalls_ = false;
  std::vector<int> fillers_;
};

bool resolvesToBoth(const std::string& ahosts) {
  return ahosts.find("::1 ") != std::string::npos && ahosts.find("127.0.0.1 ") != std::string::npos;
}

bool portFreeOnIpv4Loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(OneCoreProxy, UpstreamNameWithAStalledIpv6Address) {
  // `localhost` must give ::1 and 127.0.0.1. Where the machine's hosts file lacks ::1, the
  // proxy gets a hosts file of its own in a private mount namespace, if we may make one.
  std::vector<std::string> wrapper;
  std::string ahosts = runShell("getent ahosts localhost");
  TempDir scratch;
  if (!resolvesToBoth(ahosts)) {
    scratch.write("hosts", "127.0.0.1 localhost\n::1 localhost\n");
    std::string hosts = (scratch.path() / "hosts").string();
    std::string inside = runShell("unshare -m --propagation private sh -c 'mount --bind " + hosts +
                                  " /etc/hosts && getent ahosts localhost' 2>&1");
    if (!resolvesToBoth(inside))
      GTEST_SKIP() << "localhost does not resolve to both ::1 and 127.0.0.1 here (getent ahosts localhost:\n"
                   << ahosts << ") and a private hosts file could not be mounted (" << inside
                   << "); the address-family race is not exercised";
    wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
               "mount --bind " + hosts + " /etc/hosts && exec \"$@\"", "sh"};
  }

  std::unique_ptr<StalledListener> stalled;
  for (int i = 0; i < 20 && !stalled; ++i) {
    stalled = std::make_unique<StalledListener>();
    if (stalled->port() == 0) GTEST_SKIP() << "no IPv6 loopback ([::1]) to listen on";
    if (!stalled->stalls()) GTEST_SKIP() << "connects to a full [::1] backlog do not stall on this system";
    if (!portFreeOnIpv4Loopback(stalled->port())) stalled.reset();
  }
  ASSERT_TRUE(stalled) << "no port free on both loopback addresses";
  // The origin closes every connection after 5 requests, so the proxy dials all the time.
  ASSERT_NO_FATAL_FAILURE(startOrigin(stalled->port()));

  runRounds("http://localhost:" + std::to_string(stalled->port()),
            [&] {
              // The first dial waited for ::1 before it fell back to 127.0.0.1.
              EXPECT_GE(warmUp_, 250ms) << "the first request did not wait for the stalled ::1 address: "
                                           "the address-family race was not exercised";
              auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
              auto checked = std::async(std::launch::async, runCheckedTraffic, proxy_->port(), std::cref(*origin_),
                                        std::vector<Check>{Check::Small, Check::Big}, until, 1000, cores_.load);
              expectClean(runWrk(wrk("/small", 50), cores_, origin_->dir()), "upstream name with a stalled ::1");
              expectWhole(checked.get(), "our own clients");
            },
            {kCanceled}, wrapper);
}

// An origin that resets answers half-way, stalls, answers with garbage and closes one keep-alive
// connection in five, all under load: those requests fail as they must, and no request of a
// well-behaved client on another connection fails with them.
TEST_F(OneCoreProxy, FaultyOriginHurtsOnlyItsOwnRequests) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_NO_FATAL_FAILURE(startOrigin());
  const int port = freePort();
  Process faulty({"/usr/bin/taskset", "-c", std::to_string(cores_.load), "/usr/bin/env", "python3",
                  std::string(QUORVIA_SOURCE_DIR) + "/tests/stress/faultyOrigin.py", std::to_string(port),
                  (origin_->dir() / "www" / "small").string()},
                 origin_->dir());
  ASSERT_TRUE(waitForPort(port, 10s)) << faulty.err();
  runRounds(
      "http://127.0.0.1:" + std::to_string(port),
      [&] {
        auto until = Clock::now() + std::chrono::seconds(knobs_.seconds);
        auto faults = std::async(std::launch::async, [&] {
          pinToCore(cores_.load);
          int sent = 0;
          const char* paths[] = {"/reset", "/garbage", "/stall"};
          while (Clock::now() < until) {
            RawClient c(proxy_->port());
            // A stalled answer is left by its client after a moment: that client vanishes.
            (void)exchange(c, requestText("GET", paths[sent % 3]), 300ms);
            ++sent;
          }
          return sent;
        });
        expectClean(runWrk(wrk("/small", 50), cores_, origin_->dir()), "well-behaved clients of a faulty origin");
        std::cout << "[ faults   ] " << faults.get() << " requests to failing paths\n";
      },
      {kCanceled, std::regex("http: proxy error: .*"), std::regex("forwarding: read error during body copy: .*")});
}

}  // namespace
}  // namespace quorvia::test
