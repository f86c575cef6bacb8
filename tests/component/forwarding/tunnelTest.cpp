/*
 * Drives the handler through 101 answers: the relayed head, the byte tunnel that follows, its end,
 * and the ways a switch can fail. In the Tunnel fixture two local socket pairs surround the
 * handler; SocketStream wraps the inner ends, while the test plays client and upstream server on
 * the outer ones, all on one io_context. The client side reaches the handler through
 * FakeAnswerWriter's `takeOverStream` and the upstream side through the answer's `upgraded`. The
 * failure tests carry no tunnel traffic, so they use InertStream and BrokenStream, which record
 * closes and writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "fakes.h"
#include "forwarding/forwardingHandler.h"
#include "http/quote.h"

namespace quorvia {
namespace {

using test::FakeAnswerWriter;
using test::FakeTransport;
using test::LogCapture;
using test::makeRequest;
using test::WriterEvent;
using ::testing::ElementsAre;
using Socket = asio::local::stream_protocol::socket;

// One end of a socket pair as the byte stream the handler sees.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}
  // as_tuple delivers failures as values, so nothing is thrown into the handler. The end of the
  // stream gets its own error, which lets a caller tell an orderly end from a broken connection.
  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return Error::eof();
    if (ec) co_return Error(ec.message());
    co_return n;
  }
  // async_write repeats partial writes until all of `data` is out or an error occurs, so success
  // means that everything was written.
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> shutdownSend() override {
    asio::error_code ec;
    // The error is dropped on purpose: the peer may already be gone, and then there is nothing
    // left to half-close.
    s_.shutdown(Socket::shutdown_send, ec);
    co_return Result<void>();
  }
  // Closing the socket cancels a read still pending on it, which is what releases a copy direction
  // that waits on a silent peer. The error_code overload keeps a repeated close from throwing.
  void close() override {
    ++closes;
    asio::error_code ec;
    s_.close(ec);
  }
  asio::any_io_executor executor() override { return s_.get_executor(); }

  int closes = 0;

 private:
  Socket s_;
};

// A stream that only remembers being closed.
class InertStream : public ByteStream {
 public:
  asio::awaitable<Result<std::size_t>> readSome(std::span<char>) override { co_return Error::eof(); }
  asio::awaitable<Result<void>> writeAll(std::span<const char>) override { co_return Result<void>(); }
  asio::awaitable<Result<void>> shutdownSend() override { co_return Result<void>(); }
  void close() override { ++closes; }
  // The executor is empty, so this stream suits only cases in which no work is started on it.
  asio::any_io_executor executor() override { return {}; }
  int closes = 0;
};

// A stream that ends before `n` bytes makes async_read throw; in Tunnel::run() that exception
// leaves io.run() and fails the test.
asio::awaitable<std::string> readExactly(Socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// Waits until the peer closes or sends. A received byte or any error other than end of file gives
// false, so leftover data must be read before this is called.
asio::awaitable<bool> readsEof(Socket& s) {
  char c;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::eof;
}

// The connected pairs are a-b for the client and c-d for the upstream server. The test keeps a and
// c, and the handler gets b and d, so bytes written to `clientPeer` can reach `upstreamPeer` only
// through the handler.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    Socket a(io), b(io), c(io), d(io);
    asio::local::connect_pair(a, b);
    asio::local::connect_pair(c, d);
    clientPeer = std::make_unique<Socket>(std::move(a));
    upstreamPeer = std::make_unique<Socket>(std::move(c));
    clientSide = std::make_shared<SocketStream>(std::move(b));
    upstreamSide = std::make_shared<SocketStream>(std::move(d));
    w.takeOverStream = clientSide;
    handler.setTransport(transport);
  }

  void switchAnswer(std::vector<std::pair<std::string, std::string>> headers) {
    transport->answer.status = 101;
    // The reason deliberately differs from the standard phrase, so a head built from the status
    // code alone would not match.
    transport->answer.reason = "Switching Protocols Now";
    for (auto& [n, v] : headers) transport->answer.header.add(n, v);
    transport->answer.upgraded = upstreamSide;
  }

  // Serves the request while `peers` plays client and upstream server.
  void run(std::function<asio::awaitable<void>()> peers) {
    bool served = false;
    asio::co_spawn(asio::make_strand(io), handler.serve(w, request),
                   [&](std::exception_ptr e) {
                     // An exception rethrown from a completion handler comes out of io.run(), so
                     // it fails the test instead of being lost.
                     if (e) std::rethrow_exception(e);
                     served = true;
                   });
    asio::co_spawn(io, peers(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns once neither coroutine nor any socket operation is outstanding. Each `peers`
    // coroutine therefore has to bring the tunnel to an end, or this call would not return.
    io.run();
    EXPECT_TRUE(served);
  }

  // Declared first and so destroyed last: the sockets below refer to this context and must be gone
  // before it.
  asio::io_context io;
  std::unique_ptr<Socket> clientPeer, upstreamPeer;
  std::shared_ptr<SocketStream> clientSide, upstreamSide;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ForwardingHandler handler{parseUrl("http://upstream.test")};
  InboundRequest request = makeRequest(
      "GET", "/chat", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-Websocket-Key", "k"}});
  FakeAnswerWriter w;
  LogCapture log;
};

TEST_F(Tunnel, RelaysTheHeadAsWrittenThenBytesBothWays) {
  // The upstream's "WebSocket" matches the requested "websocket" without regard to case and keeps
  // its own spelling in the relayed head. Keep-Alive is relayed although it is hop-by-hop,
  // Content-Length is left out, and the fields are ordered by name.
  switchAnswer({{"Upgrade", "WebSocket"}, {"Sec-Websocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
                {"Connection", "Upgrade"}, {"Keep-Alive", "timeout=1"}, {"Content-Length", "0"}});
  const std::string head =
      "HTTP/1.1 101 Switching Protocols Now\r\n"
      "Connection: Upgrade\r\n"
      "Keep-Alive: timeout=1\r\n"
      "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "Upgrade: WebSocket\r\n"
      "\r\n";
  std::string gotHead, atUpstream, atClient;
  bool upstreamClosed = false;
  run([&]() -> asio::awaitable<void> {
    // Reading exactly the head's length leaves the tunnel's first byte as the next one, so the
    // later reads see only the payload.
    gotHead = co_await readExactly(*clientPeer, head.size());
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid while the write is suspended.
    co_await asio::async_write(*clientPeer, asio::buffer(std::string("ping")), asio::use_awaitable);
    atUpstream = co_await readExactly(*upstreamPeer, 4);
    co_await asio::async_write(*upstreamPeer, asio::buffer(std::string("pong")), asio::use_awaitable);
    atClient = co_await readExactly(*clientPeer, 4);
    clientPeer->close();  // the client leaves: the upstream side must follow at once
    upstreamClosed = co_await readsEof(*upstreamPeer);
  });
  EXPECT_EQ(gotHead, head);
  EXPECT_EQ(atUpstream, "ping");
  EXPECT_EQ(atClient, "pong");
  EXPECT_TRUE(upstreamClosed);
  EXPECT_EQ(w.count(WriterEvent::TakeOver), 1);
  // The head went out as raw bytes on the taken-over stream, so the answer writer never recorded a
  // status.
  EXPECT_EQ(w.status(), 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(Tunnel, UpstreamEndClosesTheClient) {
  switchAnswer({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  bool clientClosed = false;
  run([&]() -> asio::awaitable<void> {
    // The head has to be drained first: readsEof() would otherwise receive one of its bytes and
    // report false.
    co_await readExactly(*clientPeer, std::string("HTTP/1.1 101 Switching Protocols Now\r\n"
                                                  "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
                                          .size());
    upstreamPeer->close();
    clientClosed = co_await readsEof(*clientPeer);
  });
  EXPECT_TRUE(clientClosed);
}

TEST_F(Tunnel, CancellationWhileIdleClosesBothSides) {
  switchAnswer({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  bool clientClosed = false, upstreamClosed = false;
  run([&]() -> asio::awaitable<void> {
    co_await readExactly(*clientPeer, std::string("HTTP/1.1 101 Switching Protocols Now\r\n"
                                                  "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
                                          .size());
    // Neither side sends anything: the connection's cancellation alone ends the tunnel.
    request.cancel->fire();
    clientClosed = co_await readsEof(*clientPeer);
    upstreamClosed = co_await readsEof(*upstreamPeer);
  });
  EXPECT_TRUE(clientClosed);
  EXPECT_TRUE(upstreamClosed);
  EXPECT_TRUE(log.messages().empty());
}

// `minor` and `reason` go into the upstream's answer; `statusLine` is the line expected at the
// client, with its line ending.
struct ReasonRow {
  int minor;
  std::string reason;
  std::string statusLine;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// ReasonRow. Quoting makes control characters and outer blanks visible in failure messages.
void PrintTo(const ReasonRow& r, std::ostream* os) {
  *os << "HTTP/1." << r.minor << " with reason " << quote(r.reason);
}

class TunnelStatusLine : public Tunnel, public ::testing::WithParamInterface<ReasonRow> {};

TEST_P(TunnelStatusLine, VersionAndReasonPassAsTheUpstreamServerWroteThem) {
  switchAnswer({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  transport->answer.protoMinor = GetParam().minor;
  transport->answer.reason = GetParam().reason;
  const std::string want = GetParam().statusLine + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  std::string got;
  run([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read_until(*clientPeer, asio::dynamic_buffer(got), "\r\n\r\n",
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    // async_read_until may read past the delimiter, and `n` counts only up to its end. After an
    // error `n` is 0, so `got` becomes empty and the comparison fails.
    got.resize(n);
    // The tunnel is already running at this point, and closing the client ends it so that run()
    // can return.
    clientPeer->close();
  });
  EXPECT_EQ(got, want);
}

// Blanks and tabs pass unchanged, while CR and LF each become one space, since either could
// otherwise break the status line: "Switching\rProtocols\n" arrives as "Switching Protocols " with
// a trailing space. An empty reason still leaves the space after "101".
INSTANTIATE_TEST_SUITE_P(
    Reasons, TunnelStatusLine,
    ::testing::Values(ReasonRow{1, "Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\n"},
                      ReasonRow{1, "  Web  Socket Protocol Handshake ",
                                "HTTP/1.1 101   Web  Socket Protocol Handshake \r\n"},
                      ReasonRow{1, "Switching\tProtocols", "HTTP/1.1 101 Switching\tProtocols\r\n"},
                      ReasonRow{1, "Switching\rProtocols\n", "HTTP/1.1 101 Switching Protocols \r\n"},
                      ReasonRow{1, "", "HTTP/1.1 101 \r\n"},
                      ReasonRow{0, "Switching Protocols", "HTTP/1.0 101 Switching Protocols\r\n"}));

// A client connection that breaks at the first write.
class BrokenStream : public ByteStream {
 public:
  asio::awaitable<Result<std::size_t>> readSome(std::span<char>) override { co_return Error::eof(); }
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    // The size is noted before the failure is returned, so a test can see how much was attempted
    // and that no second write followed.
    writes.push_back(data.size());
    co_return Error("write tcp 127.0.0.1:8080->127.0.0.1:5000: write: broken pipe");
  }
  asio::awaitable<Result<void>> shutdownSend() override { co_return Result<void>(); }
  void close() override { ++closes; }
  asio::any_io_executor executor() override { return {}; }
  std::vector<std::size_t> writes;
  int closes = 0;
};

// The head is collected in a 4096-byte buffer. A small head first touches the connection at the
// flush; with a 6000-byte field the buffer fills up earlier, so the failing write carries exactly
// 4096 bytes and the log names the write step instead.
TEST(TunnelHeadWrite, FailureIsReportedAndBothSidesClosed) {
  const struct {
    std::size_t bigField;  // bytes of one more field in the 101 head
    std::string logLine;
  } rows[] = {
      // A head that fits the taken-over connection's 4 KiB writer fails when it is flushed.
      {0, "http: proxy error: response flush: write tcp 127.0.0.1:8080->127.0.0.1:5000: write: "
          "broken pipe"},
      // A larger one fails while it is written.
      {6000, "http: proxy error: response write: write tcp 127.0.0.1:8080->127.0.0.1:5000: write: "
             "broken pipe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logLine);
    auto transport = std::make_shared<FakeTransport>();
    transport->answer.status = 101;
    transport->answer.reason = "Switching Protocols";
    transport->answer.header.add("Connection", "Upgrade");
    transport->answer.header.add("Upgrade", "websocket");
    if (row.bigField) transport->answer.header.add("X-Big", std::string(row.bigField, 'b'));
    auto upgraded = std::make_shared<InertStream>();
    transport->answer.upgraded = upgraded;
    ForwardingHandler handler(parseUrl("http://upstream.test"));
    handler.setTransport(transport);
    auto request = makeRequest("GET", "/", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    FakeAnswerWriter w;
    auto client = std::make_shared<BrokenStream>();
    w.takeOverStream = client;
    LogCapture log;
    test::serveOnce(handler, w, request);
    EXPECT_THAT(log.messages(), ElementsAre(row.logLine));
    ASSERT_EQ(client->writes.size(), 1u);
    if (row.bigField) {
      EXPECT_EQ(client->writes[0], 4096u);
    }
    // The 502 cannot go out on a taken-over connection: the answer writer refuses it.
    EXPECT_THAT(w.ignoredStatuses, ElementsAre(502));
    // Only a minimum is required, because closing a stream more than once is allowed on this path.
    EXPECT_GE(client->closes, 1);
    EXPECT_GE(upgraded->closes, 1);
  }
}

TEST(TunnelRefusal, MismatchedOrMissingSwitchGives502) {
  const struct {
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    std::vector<std::pair<std::string, std::string>> answerHeaders;
    // False leaves `upgraded` unset, as if the answer carried no stream that can be written to.
    bool twoWay;
    std::string logLine;
  } rows[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
       true,
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {{},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       true,
       "http: proxy error: backend tried to switch protocol \"websocket\" when \"\" was requested"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {{"Connection", "Upgrade"}, {"Upgrade", "web\x01socket"}},
       true,
       "http: proxy error: backend tried to switch to invalid protocol \"web\\x01socket\""},
      {{},
       {},
       false,
       "http: proxy error: internal error: 101 switching protocols response with non-writable body"},
  };
  // The last row has no protocol on either side, so the comparison finds two equal empty names and
  // the refusal comes only from the missing stream. In the third row the control byte makes the
  // name invalid, which is reported before any mismatch with "websocket".
  for (const auto& row : rows) {
    auto transport = std::make_shared<FakeTransport>();
    transport->answer.status = 101;
    for (auto& [n, v] : row.answerHeaders) transport->answer.header.add(n, v);
    auto upgraded = std::make_shared<InertStream>();
    if (row.twoWay) transport->answer.upgraded = upgraded;
    ForwardingHandler handler(parseUrl("http://upstream.test"));
    handler.setTransport(transport);
    auto request = makeRequest("GET", "/", row.requestHeaders);
    FakeAnswerWriter w;
    LogCapture log;
    test::serveOnce(handler, w, request);
    EXPECT_EQ(w.status(), 502) << row.logLine;
    // The fields of the refused 101 must not leak into the 502, and with no takeover the client
    // still gets an ordinary answer.
    EXPECT_TRUE(w.finalHeader()->empty());
    EXPECT_EQ(w.count(WriterEvent::TakeOver), 0);
    EXPECT_THAT(log.messages(), ElementsAre(row.logLine));
    if (row.twoWay) {
      EXPECT_EQ(upgraded->closes, 1) << row.logLine;
    }
  }
}

// The protocols agree here, so the handler gets as far as asking for the client's connection and
// fails there. The upstream stream is already open by then and has to be closed exactly once.
TEST(TunnelRefusal, FailedTakeOverIsReported) {
  auto transport = std::make_shared<FakeTransport>();
  transport->answer.status = 101;
  transport->answer.header.add("Connection", "Upgrade");
  transport->answer.header.add("Upgrade", "websocket");
  auto upgraded = std::make_shared<InertStream>();
  transport->answer.upgraded = upgraded;
  ForwardingHandler handler(parseUrl("http://upstream.test"));
  handler.setTransport(transport);
  auto request = makeRequest("GET", "/", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  FakeAnswerWriter w;  // no stream to hand over
  LogCapture log;
  test::serveOnce(handler, w, request);
  EXPECT_THAT(log.messages(), ElementsAre("http: proxy error: Hijack failed on protocol switch: "
                                          "http: connection has been hijacked"));
  EXPECT_EQ(upgraded->closes, 1);
}

}  // namespace
}  // namespace quorvia
