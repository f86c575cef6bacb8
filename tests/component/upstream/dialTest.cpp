// Connecting: error texts, and the race between address families.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include "support/testSupport.h"
#include "upstream/connectMethod.h"
#include "upstream/connectStep.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

TEST(UpstreamDial, ConnectionRefusedNamesTheAddress) {
  IoRunner io;
  Transport t(quickLimits());
  int port = freePort();
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(
                                 makeRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/"))).get();
  EXPECT_EQ(o.error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(UpstreamDial, UnknownHostNamesTheHost) {
  IoRunner io;
  Transport t(quickLimits());
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(
                                 makeRequest("GET", "http://no-such-name.invalid/"))).get();
  EXPECT_EQ(o.error, "dial tcp: lookup no-such-name.invalid: no such host");
}

// A listener on [::1] whose accept queue is full: connecting to it hangs.
class StalledListener {
 public:
  // Port 0 in the zeroed address lets the system pick a port, which getsockname then reads back.
  // Linux keeps one finished connection for a backlog of 0, so filler_ takes the only place. As
  // nothing here accepts, the handshake of a later connect is left unanswered.
  StalledListener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    ::listen(fd_, 0);
    // This connect blocks until the kernel has completed it, which needs no accept, so the queue
    // is already full when the constructor returns.
    filler_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~StalledListener() {
    ::close(filler_);
    ::close(fd_);
  }
  unsigned short port() const { return static_cast<unsigned short>(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A plain listener on 127.0.0.1 that nobody accepts on unless the test does.
struct LoopbackListener {
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run in this order and stop at the first failure; the last one replaces the zero
    // port in a with the one the system chose. A constructor cannot use the fatal ASSERT macros,
    // hence ADD_FAILURE.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener on 127.0.0.1";
    }
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }
  int fd = -1;
  unsigned short port = 0;
};

// A writability wait may end before the connect has (the reactor can hand a closed socket's
// queued event to the next socket opened): asked at any moment, the outcome must tell a
// connect still under way from one that succeeded or failed.
TEST(UpstreamDial, ConnectOutcomeTellsAConnectStillUnderWay) {
  StalledListener stalled;
  LoopbackListener listening;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    tcp::endpoint ep;
    std::error_code want;
  };
  // Error codes compare equal only if both number and category match, so the refused case has to
  // name asio's system category along with ECONNREFUSED.
  const std::vector<Case> cases = {
      {"connected", listening.endpoint(), std::error_code()},
      {"refused", tcp::endpoint(loopback, static_cast<unsigned short>(freePort())),
       std::error_code(ECONNREFUSED, asio::error::get_system_category())},
      {"under way", tcp::endpoint(asio::ip::make_address("::1"), stalled.port()),
       asio::error::in_progress},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket sock(ioc);
    auto started = startConnect(sock, c.ep);
    // A connect over loopback may settle within the call itself. Its result is then already the
    // outcome, and there is nothing left to ask connectOutcome about.
    if (started != asio::error::in_progress) {
      EXPECT_EQ(started, c.want);
      continue;
    }
    // Settled where it can be; the stalled one stays under way, and is asked as a wait that
    // woke without cause would ask.
    pollfd p{sock.native_handle(), POLLOUT, 0};
    (void)::poll(&p, 1, 200);
    // The poll returns early for a socket that has connected or been refused, while the stalled
    // one uses up the whole 200 ms. Its result is dropped because only connectOutcome is under
    // test.
    EXPECT_EQ(connectOutcome(sock), c.want);
  }
}

TEST(UpstreamDial, ServerSeesTheConnectionWithItsFirstBytes) {
  LoopbackListener listening;
  asio::io_context ioc;
  tcp::socket sock(ioc);
  const auto start = Clock::now();
  auto started = startConnect(sock, listening.endpoint());
  ASSERT_TRUE(!started || started == asio::error::in_progress) << started.message();
  pollfd out{sock.native_handle(), POLLOUT, 0};
  ASSERT_EQ(::poll(&out, 1, 2000), 1);
  ASSERT_EQ(connectOutcome(sock), std::error_code());
  // Made on our side, but nothing to accept yet: the handshake's last ACK waits for bytes. (A
  // delayed ACK still leaves after 200 ms; a test slowed down that much cannot tell.)
  pollfd in{listening.fd, POLLIN, 0};
  const int early = ::poll(&in, 1, 50);
  // The clock is read after the poll, so the time covers the whole window in which nothing may
  // arrive. A normal run is at about 50 ms here; from 150 ms on, the delayed ACK may have left
  // already and the check is skipped.
  if (Clock::now() - start < 150ms) EXPECT_EQ(early, 0) << "the server could accept before any byte";
  ASSERT_EQ(::send(sock.native_handle(), "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::poll(&in, 1, 2000), 1);
  const int accepted = ::accept(listening.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The connection arrives with its byte.
  char c = 0;
  // MSG_DONTWAIT makes this fail unless the byte is already there; a blocking read would also pass
  // if the byte came after the connection.
  EXPECT_EQ(::recv(accepted, &c, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(c, 'x');
  ::close(accepted);
}

// Ignores the host and service asked for, so tests can use made-up names and decide the order of
// the addresses. The coroutine reads eps from the closure and not from its own frame, so the
// returned function must outlive a lookup that is running.
ResolveFn fixedAddresses(std::vector<tcp::endpoint> eps) {
  return [eps](std::string, std::string, asio::any_io_executor)
             -> asio::awaitable<Result<std::vector<tcp::endpoint>>> { co_return eps; };
}

TEST(UpstreamDial, SecondFamilyStartsAfterTheDelayWhenTheFirstStalls) {
  IoRunner io;
  StalledListener stalled;
  ScriptedServer good([](int fd, int) {
    readHead(fd);
    sendText(fd, okAnswer("v4"));
    peerClosed(fd, 2s);
  });
  auto limits = quickLimits();
  limits.fallbackDelay = 200ms;
  limits.connect = 3s;
  TransportOptions opt;
  opt.resolve = fixedAddresses({tcp::endpoint(asio::ip::make_address("::1"), stalled.port()),
                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), good.port())});
  Transport t(limits, opt);
  auto start = Clock::now();
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", "http://dual.test:80/"))).get();
  auto took = Clock::now() - start;
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "v4");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

TEST(UpstreamDial, SecondFamilyStartsAtOnceWhenTheFirstFails) {
  IoRunner io;
  ScriptedServer good([](int fd, int) {
    readHead(fd);
    sendText(fd, okAnswer("v4"));
    peerClosed(fd, 2s);
  });
  auto limits = quickLimits();
  limits.fallbackDelay = 5s;
  TransportOptions opt;
  auto refused = static_cast<unsigned short>(freePort());
  opt.resolve = fixedAddresses({tcp::endpoint(asio::ip::make_address("::1"), refused),
                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), good.port())});
  Transport t(limits, opt);
  auto start = Clock::now();
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", "http://dual.test/"))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(UpstreamDial, WhenEveryAddressFailsThePrimaryErrorIsReported) {
  IoRunner io;
  auto p1 = static_cast<unsigned short>(freePort());
  auto p2 = static_cast<unsigned short>(freePort());
  TransportOptions opt;
  opt.resolve = fixedAddresses({tcp::endpoint(asio::ip::make_address("127.0.0.1"), p1),
                                tcp::endpoint(asio::ip::make_address("::1"), p2)});
  Transport t(quickLimits(), opt);
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", "http://dual.test/"))).get();
  EXPECT_EQ(o.error, "dial tcp 127.0.0.1:" + std::to_string(p1) + ": connect: connection refused");
}

TEST(UpstreamDial, ConnectTimeLimitGivesIoTimeout) {
  IoRunner io;
  StalledListener stalled;
  auto limits = quickLimits();
  limits.connect = 300ms;
  limits.minShare = 100ms;
  TransportOptions opt;
  opt.resolve = fixedAddresses({tcp::endpoint(asio::ip::make_address("::1"), stalled.port())});
  Transport t(limits, opt);
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", "http://stall.test/"))).get();
  EXPECT_EQ(o.error, "dial tcp [::1]:" + std::to_string(stalled.port()) + ": i/o timeout");
}

TEST(UpstreamDial, CanceledRequestEndsItsStalledConnectAtOnce) {
  IoRunner io;
  StalledListener stalled;
  auto limits = quickLimits();
  limits.connect = 20s;
  TransportOptions opt;
  opt.resolve = fixedAddresses({tcp::endpoint(asio::ip::make_address("::1"), stalled.port())});
  Transport t(limits, opt);
  ConnectMethod cm;
  cm.scheme = "http";
  cm.address = "stall.test:80";
  auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", "http://stall.test/"));
  auto f = fetchAsync(io, t, req);
  ASSERT_TRUE(eventually([&] { return t.connCount(cm.key()) == 1; }));
  std::this_thread::sleep_for(100ms);
  req->cancel->fire();
  EXPECT_EQ(f.get().error, "context canceled");
  // The dial stops with its request: its slot is free long before the connect time limit.
  EXPECT_TRUE(eventually([&] { return t.connCount(cm.key()) == 0; }));
}

}  // namespace
}  // namespace quorvia::test
