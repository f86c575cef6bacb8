// How a streamed answer ends: a client that leaves or stops reading in the middle, trailers
// after the last chunk (or none, for an HTTP/1.0 client), and the early head flush that must
// not outlive the copy.

#include <cerrno>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "forwarding/streamingWriter.h"
#include "handlerFixture.h"
#include "loopbackRig.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswerWriter;
using test::FakeBody;
using test::LogCapture;
using test::WriterEvent;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The upstream server streams a chunked answer until the proxy closes the connection (or it
// gives up after `limit`); whether it saw the close is the outcome.
struct EndlessStream {
  std::string piece;
  std::chrono::milliseconds pause;
  bool chunked = true;  // else the pieces are a body of a (large) declared length
  std::atomic<bool> sawClose{false};
  std::atomic<int> sent{0};

  void operator()(int fd, std::chrono::milliseconds limit) {
    const std::string chunk = chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, 50) < 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
          sawClose = true;
          return;
        }
      }
      if (!(p.revents & POLLOUT)) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        sawClose = true;
        return;
      }
      ++sent;
      std::this_thread::sleep_for(pause);
    }
  }
};

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ClientLeavesStream, GoneMidStreamClosesUpstreamSilently) {
  LogCapture log;
  EndlessStream stream{std::string(16, 's'), 20ms};
  test::ScriptedUpstream upstream(kStreamHead, [&](int fd) { stream(fd, 5s); });
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  {
    auto c = proxy.connect();
    test::sendText(c.fd(), "GET /live HTTP/1.1\r\nHost: front.example\r\n\r\n");
    auto got = test::readUntil(c.fd(), [](const std::string& s) {
      return s.find("ssss") != std::string::npos;
    });
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  }  // the client closes in the middle of the stream
  (void)upstream.received();
  EXPECT_TRUE(stream.sawClose) << "the upstream connection stayed open";
  EXPECT_EQ(proxy.transport().idleCount(), 0u);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(ClientLeavesStream, ClientThatStopsReadingIsCutAtTheWriteLimit) {
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    unsigned threads;
    // A body of known length goes through a pipe once its first pieces are out: read by the
    // client first.
    std::size_t readFirst;
  };
  const Case cases[] = {
      {"chunked stream", kStreamHead, true, 2, 0},
      {"known length", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", false, 1, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    test::ProxyLimits limits;
    limits.listener.write = 300ms;
    limits.threads = c.threads;
    EndlessStream stream{std::string(65536, 's'), 0ms, c.chunked};
    test::ScriptedUpstream upstream(c.head, [&](int fd) { stream(fd, 10s); });
    test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), limits);
    auto client = proxy.connect(4096);
    // Taken before the request goes out: the proxy may read it, and start its write limit,
    // before this thread runs again.
    const auto start = std::chrono::steady_clock::now();
    test::sendText(client.fd(), "GET /download HTTP/1.1\r\nHost: front.example\r\n\r\n");
    if (c.readFirst > 0) {
      auto got = test::readUntil(client.fd(), [&](const std::string& s) { return s.size() > c.readFirst; });
      ASSERT_GT(got.size(), c.readFirst);
    }
    (void)upstream.received();  // the client reads nothing more meanwhile
    EXPECT_TRUE(stream.sawClose) << "the answer was not cut";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // What had been sent before the cut is still there, then the connection ends.
    EXPECT_TRUE(test::peerClosed(client.fd(), 5s));
    EXPECT_EQ(proxy.transport().idleCount(), 0u);
    EXPECT_THAT(log.messages(), IsEmpty());
  }
}

// ---- Trailers -------------------------------------------------------------------------

const std::string kChunkedWithTrailers =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Trailer: X-Checksum\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "6\r\n world\r\n"
    "0\r\n"
    "X-Checksum: abc\r\n"
    "X-Extra: late\r\n"
    "\r\n";

TEST(TrailersThroughListener, AnnouncedAndUnannouncedFieldsFollowTheLastChunk) {
  LogCapture log;
  test::ScriptedUpstream upstream(kChunkedWithTrailers);
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  auto c = proxy.connect();
  test::sendText(c.fd(), "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  auto got = test::readUntil(c.fd(), [](const std::string& s) {
    auto last = s.find("\r\n0\r\n");
    return last != std::string::npos && s.find("\r\n\r\n", last) != std::string::npos;
  });
  auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got;
  const std::string head = got.substr(0, headEnd + 2);
  EXPECT_THAT(head, HasSubstr("\r\nTrailer: X-Checksum\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("X-Extra")));
  EXPECT_THAT(got, EndsWith("0\r\nX-Checksum: abc\r\nX-Extra: late\r\n\r\n"));
  EXPECT_EQ(got.find("X-Checksum: abc"), got.rfind("X-Checksum: abc")) << "sent twice";
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(TrailersThroughListener, Http10ClientGetsTheWholeBodyAndNoTrailers) {
  LogCapture log;
  test::ScriptedUpstream upstream(kChunkedWithTrailers);
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  auto c = proxy.connect();
  test::sendText(c.fd(), "GET / HTTP/1.0\r\nHost: front.example\r\n\r\n");
  // No length and no chunks: the body ends when the proxy closes the connection.
  auto got = test::readUntil(c.fd(), [](const std::string&) { return false; });
  EXPECT_THAT(got, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(got, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(got, EndsWith("\r\n\r\nhello world"));
  EXPECT_THAT(got, Not(HasSubstr("abc")));
  EXPECT_THAT(got, Not(HasSubstr("late")));
  EXPECT_THAT(log.messages(), IsEmpty());
}

class TrailerMix : public test::HandlerFixture {};

TEST_F(TrailerMix, OneUnannouncedFieldSendsEveryFieldExplicitly) {
  auto body = std::make_shared<FakeBody>(std::vector<std::string>{"data"});
  transport->answer.status = 200;
  transport->answer.contentLength = -1;
  transport->answer.body = body;
  transport->answer.trailer = std::make_shared<HeaderMap>();
  transport->answer.trailer->add("X-Checksum", "");
  transport->answer.trailer->add("X-Count", "");
  HeaderMap got;
  got.add("X-Checksum", "abc");
  got.add("X-Extra", "1");
  got.add("X-Extra", "2");
  body->receivedTrailers = got;
  auto request = test::makeRequest("GET", "/");
  serveWith(parseUrl("http://upstream.test"), request);

  // The head announces what the upstream server announced, whether it came or not.
  EXPECT_THAT(*w.finalHeader()->values("Trailer"), ElementsAre("X-Checksum, X-Count"));
  // Every received field goes out as a field of its own; none under its plain name, which
  // would send the announced one twice.
  EXPECT_THAT(*w.header().values("Trailer:X-Checksum"), ElementsAre("abc"));
  EXPECT_THAT(*w.header().values("Trailer:X-Extra"), ElementsAre("1", "2"));
  EXPECT_FALSE(w.header().has("X-Checksum"));
  EXPECT_FALSE(w.header().has("Trailer:X-Count"));
  EXPECT_EQ(w.events.back().kind, WriterEvent::Flush);
  EXPECT_THAT(log.messages(), IsEmpty());
}

// ---- The early flush of a streamed answer's head ----------------------------------------

TEST(StreamingWriterFlush, HeadFlushHappensOnlyWhileTheCopyRuns) {
  const struct {
    const char* name;
    bool pieceFirst;  // a piece goes out before the timer's turn
    bool stopFirst;   // the copy ended before the timer's turn
    int wantFlushes;
  } rows[] = {
      {"slow first piece: the head goes out alone first", false, false, 1},
      {"a piece went out first: nothing left to flush", true, false, 1},
      {"the copy ended before the timer ran: the late timer does nothing", false, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAnswerWriter w;
    bool timerDone = false;
    test::runCoroutine(
        [&]() -> asio::awaitable<void> {
          StreamingWriter sw(w, co_await asio::this_coro::executor);
          if (row.stopFirst) co_await sw.stop();
          if (row.pieceFirst) {
            const std::string piece = "data";
            auto r = co_await sw.writePiece(std::span<const char>(piece.data(), piece.size()));
            EXPECT_TRUE(r.ok());
          }
          asio::co_spawn(co_await asio::this_coro::executor, sw.flushHeadSoon(),
                         [&](std::exception_ptr) { timerDone = true; });
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          co_await t.async_wait(asio::use_awaitable);
          const int flushesBeforeEnd = w.count(WriterEvent::Flush);
          if (!row.stopFirst) co_await sw.stop();
          // The writer may go away once the timer's coroutine is over, and not before.
          while (!timerDone) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          EXPECT_EQ(w.count(WriterEvent::Flush), flushesBeforeEnd);
        });
    EXPECT_EQ(w.count(WriterEvent::Flush), row.wantFlushes);
  }
}

}  // namespace
}  // namespace quorvia
