// Interim (1xx) answers: they end with the round trip, and the transport's limit on them
// shows up at the client as the relayed ones followed by a 502.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "forwarding/forwardingHandler.h"
#include "loopbackRig.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswerWriter;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Plays the upstream transport whose round trip ends early (cancelled, timed out) while its
// reader still holds the interim callback and has more 1xx answers in its buffer: the reader
// goes on calling the callback on its own strand after the round trip has returned.
class LingeringReaderTransport : public RoundTripper {
 public:
  LingeringReaderTransport(bool relayUnderWay, Error failure, const bool& served)
      : relayUnderWay_(relayUnderWay), failure_(std::move(failure)), served_(served) {}

  asio::awaitable<Result<Answer>> roundTrip(OutgoingRequest&, InterimCallback interim) override {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(ex), reader(std::move(interim)), asio::detached);
    // Return while the first relay is still being written to the client, or before the
    // reader has called back at all.
    co_await sleepFor(relayUnderWay_ ? 10ms : 0ms);
    co_return failure_;
  }

  bool readerDone = false;

 private:
  asio::awaitable<void> reader(InterimCallback interim) {
    if (relayUnderWay_) {
      HeaderMap first;
      first.add("Link", "</first.css>; rel=preload");
      (void)co_await interim(103, first);
    }
    // The next 1xx, parsed from the buffer once the request is over and its writer gone.
    for (int i = 0; i < 200 && !served_; ++i) co_await sleepFor(1ms);
    HeaderMap late;
    late.add("Link", "</late.css>; rel=preload");
    (void)co_await interim(103, late);
    readerDone = true;
  }

  bool relayUnderWay_;
  Error failure_;
  const bool& served_;
};

TEST(InterimLifetime, NoRelayReachesTheWriterAfterTheRoundTripReturned) {
  const struct {
    bool relayUnderWay;  // else the 1xx comes only after the return
    Error failure;
  } rows[] = {
      {true, Error("context canceled", ErrorKind::Canceled)},
      {false, Error("context canceled", ErrorKind::Canceled)},
      {true, Error("quorvia: timeout awaiting response headers", ErrorKind::Timeout)},
  };
  for (const auto& row : rows) {
    const bool relayUnderWay = row.relayUnderWay;
    SCOPED_TRACE(std::string(relayUnderWay ? "relay under way, " : "") + row.failure.text());
    LogCapture log;
    bool served = false;
    auto transport = std::make_shared<LingeringReaderTransport>(relayUnderWay, row.failure, served);
    ForwardingHandler handler(parseUrl("http://upstream.test"));
    handler.setTransport(transport);
    InboundRequest request = test::makeRequest("GET", "/");
    FakeAnswerWriter w;
    w.interimDelay = 50ms;  // the first relay is still being written when the round trip returns

    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), handler.serve(w, request), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      served = true;
      w.retired = true;  // the listener drops the answer writer here
    });
    io.run();

    ASSERT_TRUE(served);
    EXPECT_TRUE(transport->readerDone);
    EXPECT_EQ(w.callsAfterRetired, 0);
    // The relay under way finished before the 502, and none of its fields went with it.
    auto interims = w.interims();
    ASSERT_EQ(interims.size(), relayUnderWay ? 1u : 0u);
    if (relayUnderWay) {
      EXPECT_EQ(interims[0]->header.get("Link"), "</first.css>; rel=preload");
    }
    EXPECT_EQ(w.events.back().kind, test::WriterEvent::Status);
    EXPECT_EQ(w.status(), 502);
    EXPECT_TRUE(w.finalHeader()->empty());
    EXPECT_THAT(log.messages(), ElementsAre("http: proxy error: " + row.failure.text()));
  }
}

int count(const std::string& s, const std::string& needle) {
  int n = 0;
  for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

std::string earlyHints(const std::string& link) {
  return "HTTP/1.1 103 Early Hints\r\nLink: " + link + "\r\n\r\n";
}

TEST(InterimThroughTransport, FiveRelayedThenTheSixthGives502) {
  LogCapture log;
  std::string burst;
  for (int i = 1; i <= 6; ++i) burst += earlyHints("</" + std::to_string(i) + ".css>");
  test::ScriptedUpstream upstream(burst + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  auto c = proxy.connect();
  test::sendText(c.fd(), "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  std::string got = test::readUntil(c.fd(), [](const std::string& s) {
    auto p = s.find("HTTP/1.1 502 ");
    return p != std::string::npos && s.find("\r\n\r\n", p) != std::string::npos;
  });

  EXPECT_EQ(count(got, "HTTP/1.1 103 Early Hints\r\n"), 5) << got;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_THAT(got, HasSubstr("Link: </" + std::to_string(i) + ".css>\r\n"));
  }
  EXPECT_THAT(got, Not(HasSubstr("</6.css>")));
  auto final = got.substr(got.find("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(final, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(final, Not(HasSubstr("Link")));
  EXPECT_THAT(log.messages(),
              ElementsAre("http: proxy error: quorvia: HTTP/1.x transport connection broken: "
                          "quorvia: too many 1xx informational responses"));
}

// An HTTP/1.0 client could take an interim answer for the final one: it gets none, whatever
// the upstream server sends; an HTTP/1.1 client gets them all.
TEST(InterimThroughTransport, NoneReachAnHttp10Client) {
  struct Case {
    const char* version;
    int interims;
  };
  for (const Case& c : {Case{"HTTP/1.0", 0}, Case{"HTTP/1.1", 2}}) {
    SCOPED_TRACE(c.version);
    LogCapture log;
    test::ScriptedUpstream upstream("HTTP/1.1 100 Continue\r\n\r\n" + earlyHints("</a.css>") +
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    auto conn = proxy.connect();
    test::sendText(conn.fd(), std::string("GET / ") + c.version +
                                  "\r\nHost: front.example\r\nConnection: close\r\n\r\n");
    const std::string got =
        test::readUntil(conn.fd(), [](const std::string& s) { return s.ends_with("\r\n\r\nok"); });
    const std::string status = std::string(c.version) + " ";
    EXPECT_EQ(count(got, status + "100 Continue\r\n") + count(got, status + "103 Early Hints\r\n"),
              c.interims)
        << got;
    const auto final = got.find(status + "200 OK\r\n");
    ASSERT_NE(final, std::string::npos) << got;
    EXPECT_EQ(final == 0, c.interims == 0) << got;
    EXPECT_THAT(got.substr(final), Not(HasSubstr("Link")));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nok"));
    EXPECT_THAT(log.messages(), ::testing::IsEmpty());
  }
}

// The client leaves while a burst of 1xx answers reaches the proxy: whichever of them the
// reader still finds in its buffer after the round trip was cancelled goes nowhere. Races are
// what this is about, so it runs a few times (a sanitizer build catches a stray relay).
TEST(InterimThroughTransport, BurstWhileTheClientLeaves) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LogCapture log;
    std::promise<void> requestArrived, clientGone;
    auto gone = clientGone.get_future();
    std::atomic<bool> upstreamSawClose{false};
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += earlyHints("</x.css>");
    test::ScriptedUpstream upstream("", [&](int fd) {
      requestArrived.set_value();
      gone.wait_for(5s);
      test::sendText(fd, burst);
      // The proxy must close this connection: it may not be pooled after a cancelled exchange.
      upstreamSawClose = test::peerClosed(fd, 5s);
    });
    test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    {
      auto c = proxy.connect();
      test::sendText(c.fd(), "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
      requestArrived.get_future().wait_for(5s);
    }
    clientGone.set_value();
    (void)upstream.received();
    EXPECT_TRUE(upstreamSawClose);
    for (int i = 0; i < 500 && log.messages().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(log.messages(), ElementsAre("http: proxy error: context canceled"));
    EXPECT_EQ(proxy.transport().idleCount(), 0u);
  }
}

}  // namespace
}  // namespace quorvia
