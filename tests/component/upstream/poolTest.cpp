// The pool: reuse, the idle limits, idle expiry, the per-key limit with waiting requests.
#include <gtest/gtest.h>

#include <future>
#include <semaphore>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/clock.h"
#include "upstream/connectMethod.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

// Answers every request on a connection until the client closes it; counts closes, and of
// them the resets.
struct KeepAliveServer {
  std::atomic<int> closes{0};
  std::atomic<int> resets{0};
  std::chrono::milliseconds delay{0};
  ScriptedServer server{[this](int fd, int) {
    for (;;) {
      errno = 0;
      if (readHead(fd).empty()) break;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      sendText(fd, okAnswer("ok"));
    }
    if (errno == ECONNRESET) ++resets;
    ++closes;
  }};
};

std::string keyFor(const ScriptedServer& s) {
  ConnectMethod cm;
  cm.scheme = "http";
  cm.address = "127.0.0.1:" + std::to_string(s.port());
  return cm.key();
}

TEST(UpstreamPool, SequentialRequestsShareOneConnection) {
  IoRunner io;
  KeepAliveServer srv;
  Transport t(quickLimits());
  for (int i = 0; i < 3; ++i) {
    auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url("/seq")));
    auto o = fetchAsync(io, t, req).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "ok");
  }
  EXPECT_EQ(srv.server.accepted(), 1);
  EXPECT_EQ(t.idleCount(), 1u);
}

TEST(UpstreamPool, ParallelRequestsKeepTwoIdleAndCloseTheRest) {
  IoRunner io;
  KeepAliveServer srv;
  srv.delay = 200ms;  // all three are in flight together
  Transport t(quickLimits());
  std::vector<std::future<Outcome>> fs;
  for (int i = 0; i < 3; ++i) {
    fs.push_back(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))));
  }
  for (auto& f : fs) {
    auto o = f.get();
    EXPECT_TRUE(o.ok) << o.error;
  }
  EXPECT_EQ(srv.server.accepted(), 3);
  EXPECT_EQ(t.idleCount(), 2u);
  EXPECT_TRUE(eventually([&] { return srv.closes.load() == 1; }));
  // Nothing was in flight on it: a reset, so that no TIME_WAIT is left behind here.
  EXPECT_EQ(srv.resets.load(), 1);
  EXPECT_TRUE(eventually([&] { return t.connCount(keyFor(srv.server)) == 2; }));
}

TEST(UpstreamPool, IdleConnectionExpiresAndNextRequestDials) {
  IoRunner io;
  KeepAliveServer srv;
  auto limits = quickLimits();
  limits.idleTimeout = 200ms;
  Transport t(limits);
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(t.idleCount(), 1u);
  EXPECT_TRUE(eventually([&] { return srv.closes.load() == 1; }));
  EXPECT_EQ(srv.resets.load(), 1);
  EXPECT_EQ(t.idleCount(), 0u);
  EXPECT_TRUE(eventually([&] { return t.connCount(keyFor(srv.server)) == 0; }));
  o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(srv.server.accepted(), 2);
}

// The idle time limit counts from the last return, though the timer is set once per limit.
TEST(UpstreamPool, IdleTimeLimitCountsFromTheLastReturn) {
  IoRunner io;
  KeepAliveServer srv;
  auto limits = quickLimits();
  limits.idleTimeout = 300ms;
  Transport t(limits);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);  // past the first return's limit by the third
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
    ASSERT_TRUE(o.ok) << o.error;
  }
  EXPECT_EQ(srv.server.accepted(), 1);
  EXPECT_TRUE(eventually([&] { return srv.closes.load() == 1; }));
  EXPECT_EQ(t.idleCount(), 0u);
}

// Requests of two I/O threads share the pool: an idle connection of one thread serves a
// request of the other (it moves there), and afterwards its idle watch and idle timer work on
// the thread it moved to.
TEST(UpstreamPool, AnIdleConnectionServesARequestOfAnotherThread) {
  IoRunner a;
  IoRunner b;
  KeepAliveServer srv;
  auto limits = quickLimits();
  limits.idleTimeout = 300ms;
  Transport t(limits);
  IoRunner* order[] = {&a, &b, &b, &a, &b};
  for (IoRunner* io : order) {
    auto o = fetchAsync(*io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "ok");
  }
  EXPECT_EQ(srv.server.accepted(), 1);
  EXPECT_EQ(t.idleCount(), 1u);
  // The idle timer of the thread it last moved to closes it.
  EXPECT_TRUE(eventually([&] { return srv.closes.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return t.idleCount() == 0u && t.connCount(keyFor(srv.server)) == 0; }));
}

// A request that finds no idle connection waits and starts a dial; a connection that another
// request returns a moment later serves it, and the dial ends before it connects. (Dialling at
// once made such dials end in a connection nobody wanted, closed as one idle too many.)
TEST(UpstreamPool, AConnectionReturnedAMomentLaterServesAWaitingRequestWithoutADial) {
  IoRunner io;
  KeepAliveServer srv;
  Transport t(quickLimits());
  auto first = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url("/1")));
  auto second = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url("/2")));
  std::promise<Outcome> secondDone;
  auto firstDone = io.run([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await t.roundTrip(*first, {});
    Outcome o;
    if (!a.ok()) {
      o.error = a.error().text();
      co_return o;
    }
    // The second request comes while the first one's body is still unread: it waits. The
    // body is read to its end two passes of the loop later.
    asio::co_spawn(ex, fetch(t, *second), [&](std::exception_ptr, Outcome r) { secondDone.set_value(r); });
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    char buf[64];
    for (;;) {
      auto n = co_await a->body->read(buf);
      if (!n.ok()) break;
      o.body.append(buf, n.value());
    }
    o.ok = true;
    co_return o;
  });
  EXPECT_EQ(firstDone.get().body, "ok");
  auto o = secondDone.get_future().get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(srv.server.accepted(), 1);
}

// With idle connections of both threads in the pool, a request takes the one of its own
// thread, however recently the other became idle: no thread is woken for it.
TEST(UpstreamPool, ARequestTakesAnIdleConnectionOfItsOwnThreadFirst) {
  IoRunner a;
  IoRunner b;
  ScriptedServer server([](int fd, int index) {
    for (;;) {
      if (readHead(fd).empty()) return;
      std::this_thread::sleep_for(100ms);  // the first two requests are in flight together
      sendText(fd, okAnswer(std::to_string(index)));
    }
  });
  Transport t(quickLimits());
  auto get = [&](IoRunner& io) {
    return fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", server.url())));
  };
  auto onA = get(a);
  auto onB = get(b);
  const std::string connOfA = onA.get().body;
  const std::string connOfB = onB.get().body;
  ASSERT_NE(connOfA, connOfB);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get(b).get().body, connOfB);
    EXPECT_EQ(get(a).get().body, connOfA);
  }
  EXPECT_EQ(server.accepted(), 2);
}

// Two threads' requests at once, more of them than the key may open: connections pass between
// the threads through the idle list and straight from a returning request to a waiting one.
TEST(UpstreamPool, TwoThreadsShareTheKeysConnectionsUnderLoad) {
  IoRunner a;
  IoRunner b;
  KeepAliveServer srv;
  auto limits = quickLimits();
  limits.maxPerKey = 3;
  Transport t(limits);
  std::vector<std::future<Outcome>> fs;
  for (int round = 0; round < 20; ++round) {
    for (IoRunner* io : {&a, &b}) {
      for (int i = 0; i < 4; ++i) {
        fs.push_back(fetchAsync(*io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))));
      }
    }
  }
  for (auto& f : fs) {
    auto o = f.get();
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "ok");
  }
  EXPECT_LE(srv.server.accepted(), 3 + 20);  // reuse, not a dial per request
  EXPECT_TRUE(eventually([&] { return t.connCount(keyFor(srv.server)) <= 2; }));
}

TEST(UpstreamPool, AServerClosingAMovedIdleConnectionIsNoticed) {
  IoRunner a;
  IoRunner b;
  std::atomic<int> served{0};
  ScriptedServer server([&](int fd, int) {
    // Two answers, then the server ends the connection while it idles in the pool.
    for (int i = 0; i < 2; ++i) {
      if (readHead(fd).empty()) return;
      sendText(fd, okAnswer("ok"));
      ++served;
    }
    std::this_thread::sleep_for(100ms);
  });
  Transport t(quickLimits());
  for (IoRunner* io : {&a, &b}) {
    auto o = fetchAsync(*io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", server.url()))).get();
    ASSERT_TRUE(o.ok) << o.error;
  }
  EXPECT_TRUE(eventually([&] { return t.idleCount() == 0u; }));
  auto o = fetchAsync(a, t, std::make_shared<OutgoingRequest>(makeRequest("GET", server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(server.accepted(), 2);
}

// Holds every answer until the test releases it.
struct HeldServer {
  std::counting_semaphore<64> release{0};
  std::atomic<int> heads{0};
  bool closeAfter = false;
  ScriptedServer server{[this](int fd, int) {
    for (;;) {
      if (readHead(fd).empty()) return;
      ++heads;
      if (!release.try_acquire_for(5s)) return;
      sendText(fd, closeAfter ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"
                              : okAnswer("ok"));
      if (closeAfter) return;
    }
  }};
};

// A connection returned on one thread to a request waiting on another lets go of its old
// thread there and then, timers included. Its answer-head timer of the first exchange stays
// armed on the old thread and fires while the second exchange awaits its head on the new one:
// it must leave the connection alone (the second answer comes in time, over the same
// connection; under the thread checker, a timer that touched it would be a race).
TEST(UpstreamPool, AConnectionHandedToAnotherThreadLeavesItsOldTimersBehind) {
  IoRunner a;
  IoRunner b;
  HeldServer srv;
  auto limits = quickLimits();
  limits.maxPerKey = 1;
  limits.answerHeadTimeout = 1s;
  Transport t(limits);
  auto f1 = fetchAsync(a, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  ASSERT_TRUE(eventually([&] { return srv.heads.load() == 1; }));
  const auto firstOut = std::chrono::steady_clock::now();
  auto f2 = fetchAsync(b, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  std::this_thread::sleep_for(600ms);  // the second request waits: the key's one slot is taken
  srv.release.release();
  ASSERT_TRUE(eventually([&] { return srv.heads.load() == 2; }));
  // Past the first head's time limit, well within the second's.
  std::this_thread::sleep_until(firstOut + 1300ms);
  srv.release.release();
  auto o1 = f1.get();
  auto o2 = f2.get();
  EXPECT_TRUE(o1.ok) << o1.error;
  EXPECT_TRUE(o2.ok) << o2.error;
  EXPECT_EQ(o2.body, "ok");
  EXPECT_EQ(srv.server.accepted(), 1);
}

TEST(UpstreamPool, RequestOverTheKeyLimitTakesTheFirstReturnedConnection) {
  IoRunner io;
  HeldServer srv;
  auto limits = quickLimits();
  limits.maxPerKey = 2;
  Transport t(limits);
  auto f1 = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  auto f2 = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  ASSERT_TRUE(eventually([&] { return srv.heads.load() == 2; }));
  auto f3 = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.server.accepted(), 2);  // the third waits instead of dialling
  EXPECT_EQ(t.connCount(keyFor(srv.server)), 2u);

  srv.release.release();  // one answer: its connection goes straight to the third request
  ASSERT_TRUE(eventually([&] { return srv.heads.load() == 3; }));
  srv.release.release(2);
  EXPECT_TRUE(f1.get().ok);
  EXPECT_TRUE(f2.get().ok);
  EXPECT_TRUE(f3.get().ok);
  EXPECT_EQ(srv.server.accepted(), 2);
}

TEST(UpstreamPool, WaitingRequestCanceledFailsAndNeverDials) {
  IoRunner io;
  HeldServer srv;
  srv.closeAfter = true;  // the held connection closes, which frees its slot
  auto limits = quickLimits();
  limits.maxPerKey = 1;
  Transport t(limits);
  auto f1 = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url())));
  ASSERT_TRUE(eventually([&] { return srv.heads.load() == 1; }));

  auto waiting = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()));
  auto f2 = fetchAsync(io, t, waiting);
  std::this_thread::sleep_for(100ms);
  waiting->cancel->fire();
  auto o2 = f2.get();
  EXPECT_FALSE(o2.ok);
  EXPECT_EQ(o2.error, "context canceled");

  srv.release.release();
  EXPECT_TRUE(f1.get().ok);
  EXPECT_TRUE(eventually([&] { return t.connCount(keyFor(srv.server)) == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.server.accepted(), 1);
}

TEST(UpstreamPool, IdleLimitInTotalClosesTheLeastRecentlyIdle) {
  IoRunner io;
  KeepAliveServer first, second;
  auto limits = quickLimits();
  limits.maxIdleTotal = 1;
  Transport t(limits);
  ASSERT_TRUE(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", first.server.url()))).get().ok);
  ASSERT_TRUE(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", second.server.url()))).get().ok);
  EXPECT_EQ(t.idleCount(), 1u);
  EXPECT_TRUE(eventually([&] { return first.closes.load() == 1; }));
  EXPECT_EQ(second.closes.load(), 0);
}

// Many requests over few slots, with connections both returned and closed: every waiting
// request is woken and served, none is lost in the hand-over of connections and slots.
TEST(UpstreamPool, ManyRequestsShareAFewSlots) {
  IoRunner io;
  ScriptedServer srv([&](int fd, int) {
    for (int n = 0;; ++n) {
      if (readHead(fd).empty()) break;
      std::this_thread::sleep_for(10ms);
      if (n % 2 == 1) {
        sendText(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
        break;
      }
      sendText(fd, okAnswer("ok"));
    }
  });
  auto limits = quickLimits();
  limits.maxPerKey = 3;
  Transport t(limits);
  std::vector<std::future<Outcome>> fs;
  for (int i = 0; i < 40; ++i) {
    fs.push_back(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))));
  }
  int ok = 0;
  for (auto& f : fs) ok += f.get().ok ? 1 : 0;
  EXPECT_EQ(ok, 40);
  EXPECT_LE(t.connCount(keyFor(srv)), 3u);
}

TEST(UpstreamPool, WebSocketRequestsUseConnectionsOfTheirOwn) {
  IoRunner io;
  KeepAliveServer srv;
  Transport t(quickLimits());
  auto plain = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()));
  ASSERT_TRUE(fetchAsync(io, t, plain).get().ok);
  auto ws = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()));
  ws->header.set("Connection", "keep-alive, Upgrade");
  ws->header.set("Upgrade", "WebSocket");
  ASSERT_TRUE(fetchAsync(io, t, ws).get().ok);
  EXPECT_EQ(srv.server.accepted(), 2);
  EXPECT_EQ(t.idleCount(), 2u);
}

// The wall clock, moved on at will: a suspended machine or a clock jump.
class JumpingClock : public Clock {
 public:
  TimePoint now() const override { return systemClock().now() + offset.load(); }
  std::atomic<std::chrono::system_clock::duration> offset{};
};

TEST(UpstreamPool, ConnectionIdleTooLongByTheWallClockIsNotUsed) {
  JumpingClock clock;
  setProcessClock(&clock);
  {
    IoRunner io;
    KeepAliveServer srv;
    Transport t(quickLimits());  // the idle timer itself is far off
    ASSERT_TRUE(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get().ok);
    clock.offset = std::chrono::seconds(6);
    ASSERT_TRUE(fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get().ok);
    EXPECT_EQ(srv.server.accepted(), 2);
    EXPECT_TRUE(eventually([&] { return srv.closes.load() == 1; }));  // the old one is closed
  }
  setProcessClock(nullptr);
}

}  // namespace
}  // namespace quorvia::test
