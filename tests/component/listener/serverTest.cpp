// Opening the listening socket, the accept loop and its back-off, client addresses, and a few
// black-box checks with curl as the client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/endpointText.h"
#include "listener/clientConnection.h"
#include "common/memoryTrim.h"
#include "listener/listenSocket.h"
#include "listenerFixture.h"
#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> writeText(AnswerWriter& w, std::string_view s) {
  (void)co_await w.write(std::span<const char>(s.data(), s.size()));
}

TEST(ListenTest, PortTextsAndOpeningErrors) {
  struct Row {
    std::string address;
    std::string error;
  };
  std::vector<Row> rows = {
      {":99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":+70000", "listen tcp: address +70000: invalid port"},
      {":no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: unknown port"},
  };
  asio::io_context ioc;
  for (auto& row : rows) {
    SCOPED_TRACE(row.address);
    Server s(ioc, ListenerSettings{row.address, nullptr, {}, {}});
    auto r = s.listen();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.error);
  }
  EXPECT_EQ(*parseListenPort("http"), 80);
  EXPECT_EQ(*parseListenPort("+8080"), 8080);
  EXPECT_EQ(*parseListenPort("-0"), 0);
  EXPECT_EQ(*parseListenPort(""), 0);

  // Empty port text: a port of the system's choosing.
  Server first(ioc, ListenerSettings{":", nullptr, {}, {}});
  ASSERT_TRUE(first.listen().ok());
  ASSERT_NE(first.port(), 0);
  // The same port again: the bind error as the system words it.
  std::string again = ":" + std::to_string(first.port());
  Server second(ioc, ListenerSettings{again, nullptr, {}, {}});
  auto r = second.listen();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "listen tcp " + again + ": bind: address already in use");
  // serve() reports the same error at once.
  Server third(ioc, ListenerSettings{again, nullptr, {}, {}});
  EXPECT_EQ(third.serve(1).text(), r.error().text());
}

TEST(ListenTest, ClientAddressTexts) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("1.2.3.4"), 5678)), "1.2.3.4:5678");
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("2001:db8::1"), 5678)), "[2001:db8::1]:5678");
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("::ffff:10.0.0.7"), 80)), "10.0.0.7:80");

  // One dual-stack socket serves both families.
  TestServer srv([](AnswerWriter& w, InboundRequest& r) { return writeText(w, r.remoteAddr); });
  RawClient v4(srv.port());
  v4.send("GET / HTTP/1.0\r\n\r\n");
  auto got = v4.readAll();
  EXPECT_NE(got.find("\r\n\r\n127.0.0.1:"), std::string::npos) << got;

  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(srv.port()));
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_NE(out.find("\r\n\r\n[::1]:"), std::string::npos) << out;
}

// Serving on two I/O threads: accepted connections are spread over both event loops, and once
// a burst is over each thread hands back the memory it kept.
TEST(ServeTest, ConnectionsAreSpreadOverTheThreadsAndEachTrimsAfterABurst) {
  static std::mutex mu;
  static std::set<std::thread::id> trimmedOn;
  setMemoryTrim([] {
    std::lock_guard lk(mu);
    trimmedOn.insert(std::this_thread::get_id());
  });
  std::mutex servedMu;
  std::set<std::thread::id> servedOn;
  ListenerSettings s;
  s.address = "127.0.0.1:0";
  s.handler = std::make_shared<FnHandler>([&](AnswerWriter& w, InboundRequest&) {
    {
      std::lock_guard lk(servedMu);
      servedOn.insert(std::this_thread::get_id());
    }
    return writeText(w, "ok");
  });
  asio::io_context ioc;
  Server server(ioc, s);
  ASSERT_TRUE(server.listen().ok());
  std::thread t([&] { (void)server.serve(2); });
  for (int i = 0; i < 4; ++i) {
    RawClient c(server.port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(c.readAll(5s).find("\r\n\r\nok"), std::string::npos);
  }
  bool both = false;
  for (int i = 0; i < 400 && !both; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    both = trimmedOn.size() == 2;
  }
  ioc.stop();
  t.join();
  setMemoryTrim(nullptr);
  EXPECT_EQ(servedOn.size(), 2u);
  EXPECT_TRUE(both);
}

TEST(AcceptTest, TemporaryFailuresBackOffAndOthersEndTheLoop) {
  LogCapture log;
  std::atomic<int> injected{0};
  ListenerSettings s;
  s.address = ":0";
  s.handler = std::make_shared<FnHandler>(
      [](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); });
  s.acceptFault = [&]() -> std::optional<std::error_code> {
    int n = injected++;
    if (n < 9) return std::error_code(EMFILE, std::system_category());
    if (n == 9) return std::nullopt;  // a real accept: the client below gets served
    return std::error_code(EBADF, std::system_category());
  };
  asio::io_context ioc;
  Server server(ioc, s);
  ASSERT_TRUE(server.listen().ok());
  std::string local = "[::]:" + std::to_string(server.port());
  std::optional<Error> ended;
  asio::co_spawn(ioc, server.acceptLoop(), [&](std::exception_ptr, Error e) { ended = e; });
  std::thread t([&] { ioc.run(); });
  RawClient c(server.port());
  c.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.readAll(10s).find("\r\n\r\nok"), std::string::npos);
  t.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->text(), "accept tcp " + local + ": bad file descriptor");
  std::string expected;
  for (std::string d : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"}) {
    expected += "http: Accept error: accept tcp " + local + ": too many open files; retrying in " +
                d + "\n";
  }
  std::string text = log.text();
  // Each line carries the log's own header in front; compare the messages only.
  std::string messages;
  for (std::size_t p = 0; (p = text.find("http: Accept error", p)) != std::string::npos;) {
    auto e = text.find('\n', p);
    messages += text.substr(p, e - p + 1);
    p = e;
  }
  EXPECT_EQ(messages, expected);
}

// The server's end of a connection of this process: the socket whose local port is `serverPort`
// and whose peer's port is `clientPort`.
int serverSideOf(int serverPort, int clientPort) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port = [](const sockaddr_storage& a) {
      return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    if (port(local) == serverPort && port(peer) == clientPort) return fd;
  }
  return -1;
}

TEST(AcceptTest, ClientConnectionsGetNoDelayAndTheKeepAliveProbesOfTheSettings) {
  ListenerLimits limits = testLimits();
  limits.keepAliveIdle = 7s;
  limits.keepAliveInterval = 9s;
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, limits);
  RawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.readUntil("ok").find("ok"), std::string::npos);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const int fd = serverSideOf(srv.port(), ntohs(mine.sin_port));
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    return ::getsockopt(fd, level, name, &v, &l) == 0 ? v : -1;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 9);
}

// A server in a child process whose descriptor table is nearly full: connections beyond it
// wait in the queue while the accept loop backs off, and are served once others close.
TEST(AcceptTest, RunningOutOfDescriptorsDoesNotEndServing) {
  int logPipe[2];
  int portPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  ASSERT_EQ(::pipe(portPipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(logPipe[0]);
    ::close(portPipe[0]);
    struct PipeSink : ConsoleSink {
      int fd = -1;
      bool write(std::string_view line) override {
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      }
    } sink;
    sink.fd = logPipe[1];
    setConsoleSinkForTest(&sink, &sink);
    asio::io_context ioc;
    ListenerSettings s;
    s.address = ":0";
    s.handler = std::make_shared<FnHandler>(
        [](AnswerWriter& w, InboundRequest&) { return writeText(w, "served"); });
    Server server(ioc, s);
    if (!server.listen()) ::_exit(2);
    unsigned short port = server.port();
    asio::co_spawn(ioc, server.acceptLoop(), [](std::exception_ptr, Error) { ::_exit(3); });
    // The undefined-behaviour sanitizer checks a polymorphic type the first time it meets it
    // through a pipe, and with a full descriptor table it cannot open one and reports a sound
    // object as having an invalid vptr. So every path the server takes below runs once while
    // descriptors are free: one request served, one log line, one system error text.
    {
      std::atomic<bool> done{false};
      std::thread warm([&] {
        RawClient c(port);
        c.send("GET / HTTP/1.0\r\n\r\n");
        (void)c.readAll(5s);
        done = true;
      });
      while (!done) ioc.run_one_for(10ms);
      warm.join();
      static_cast<ConsoleSink&>(sink).write("");
      (void)systemErrorText(std::error_code(EMFILE, asio::error::get_system_category()));
    }
    // Fill the descriptor table but for one slot: the first waiting connection takes it, the
    // next one finds the table full.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    if (filler.empty()) ::_exit(4);
    ::close(filler.back());
    (void)!::write(portPipe[1], &port, sizeof port);
    ioc.run();
    ::_exit(0);
  }
  ::close(logPipe[1]);
  ::close(portPipe[1]);
  unsigned short port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);

  {
    std::vector<std::unique_ptr<RawClient>> clients;
    // Connected before any request is sent: the first accepted ones hold their descriptors.
    for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(100ms);
    for (auto& c : clients) c->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (auto& c : clients) {
      std::string got = c->readAll(10s);
      EXPECT_NE(got.find("\r\n\r\nserved"), std::string::npos) << got;
    }
  }
  // The back-off was logged, and serving goes on.
  std::string log;
  char buf[4096];
  ::fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(logPipe[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(log.find("http: Accept error: accept tcp [::]:" + std::to_string(port) +
                     ": too many open files; retrying in 5ms"),
            std::string::npos)
      << log;
  RawClient later(port);
  later.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(later.readAll(5s).find("served"), std::string::npos);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the server process ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(logPipe[0]);
}

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int st = 0;
    runShell("curl --version", &st);
    if (st != 0) GTEST_SKIP() << "curl is not installed";
  }
};

TEST_F(CurlTest, KeepAliveReuseHttp10AndHead) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    if (r.method == "HEAD") {
      w.header().set("Content-Length", "100");
      co_await w.writeStatus(200);
      co_return;
    }
    co_await writeText(w, "path " + r.url.path + " " + r.proto + "\n");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  int st = 0;
  std::string two = runShell("curl -sv " + base + "/a " + base + "/b 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(two.find("path /a HTTP/1.1\n"), std::string::npos) << two;
  EXPECT_NE(two.find("path /b HTTP/1.1\n"), std::string::npos) << two;
  EXPECT_TRUE(two.find("Re-using existing connection") != std::string::npos ||
              two.find("Reusing existing connection") != std::string::npos)
      << two;

  std::string ten = runShell("curl -s -0 -i " + base + "/old", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(ten.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ten;
  EXPECT_NE(ten.find("\r\n\r\npath /old HTTP/1.0\n"), std::string::npos) << ten;

  std::string head = runShell("curl -s -I " + base + "/h", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: ", 0), 0u) << head;
}

}  // namespace
}  // namespace quorvia::test
