/*
 * Drives the answer side of the proxy handler against a scripted transport and a recording client
 * writer, with no sockets involved. A test scripts the upstream's answer or failure, optionally
 * replaces the request, calls serve(), and then inspects what the writer, the body and the log
 * recorded. Together the tests cover failures before an answer, header filtering, buffered against
 * streamed copying, broken or cancelled copies, trailers and interim answers. The script must be
 * complete before serve(), because the exchange has run to its end when that call returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarding/bodyCopy.h"
#include "handlerFixture.h"

namespace quorvia {
namespace {

using test::FakeAnswerWriter;
using test::FakeBody;
using test::FakeTransport;
using test::LogCapture;
using test::makeRequest;
using test::WriterEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture for each TEST_F, so the transport, writer and log start fresh
// there. A test that serves more than once has to replace the transport and writer itself, or
// counts, headers and the aborted state carry over.
class AnswerRelay : public test::HandlerFixture {
 protected:
  void serve(std::string_view target = "http://upstream.test:8080") {
    serveWith(parseUrl(target), request);
  }
  // Sets a scripted answer with the given body pieces.
  std::shared_ptr<FakeBody> answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                                   std::vector<std::string> pieces, std::int64_t length,
                                   Error end = Error::eof()) {
    // The body is shared with the transport, so a test can still adjust it through the returned
    // pointer before serve() and read its counters afterwards. `end` is what reading yields once
    // the pieces are used up: a normal end by default, or a failure.
    auto body = std::make_shared<FakeBody>(std::move(pieces), std::move(end));
    transport->answer.status = status;
    // Fields are added, not replaced: a second call on the same transport would pile its headers
    // onto the first answer's.
    for (auto& [n, v] : headers) transport->answer.header.add(n, v);
    // Set apart from any Content-Length header, so a test must keep the two in step; -1 means the
    // length is unknown.
    transport->answer.contentLength = length;
    transport->answer.body = body;
    return body;
  }

  InboundRequest request = makeRequest("GET", "/");
};

TEST_F(AnswerRelay, UnreachableUpstreamGivesBare502AndOneLogLine) {
  transport->failure = Error("dial tcp 127.0.0.1:1: connect: connection refused");
  serve();
  EXPECT_EQ(w.status(), 502);
  // The client gets neither headers nor a body; the dial error's text goes to the log alone.
  EXPECT_TRUE(w.finalHeader()->empty());
  EXPECT_EQ(w.body(), "");
  EXPECT_THAT(log.messages(),
              ElementsAre("http: proxy error: dial tcp 127.0.0.1:1: connect: connection refused"));
}

TEST_F(AnswerRelay, UnparsedTargetAnswers502WithoutContactingAnybody) {
  // The target arrives as a parse error instead of a URL, so the handler must fail before it calls
  // the transport.
  serveWith(Error("parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"),
            request);
  EXPECT_EQ(transport->calls, 0);
  EXPECT_EQ(w.status(), 502);
  EXPECT_THAT(log.messages(), ElementsAre("http: proxy error: parse \"127.0.0.1:8080\": first path "
                                          "segment in URL cannot contain colon"));
}

TEST_F(AnswerRelay, InvalidUpgradeTypeIsRefusedBeforeTheUpstream) {
  for (std::string type : {std::string("web\tsocket"), std::string("websock\xc3\xa9t")}) {
    transport = std::make_shared<FakeTransport>();
    w = FakeAnswerWriter();
    // A capture per round lets the check for exactly one line hold for each type separately.
    LogCapture local;
    request = makeRequest("GET", "/", {{"Connection", "Upgrade"}, {"Upgrade", type}});
    serve();
    EXPECT_EQ(transport->calls, 0);
    EXPECT_EQ(w.status(), 502);
    EXPECT_TRUE(w.finalHeader()->empty());
    ASSERT_EQ(local.messages().size(), 1u);
    // Index 3 tells the two inputs apart: it is the tab in "web\tsocket" but 's' in the other. The
    // quoted text escapes the tab and leaves the two UTF-8 bytes of the accented letter as they
    // are.
    EXPECT_EQ(local.messages()[0],
              "http: proxy error: client tried to switch to invalid protocol " +
                  std::string(type[3] == '\t' ? "\"web\\tsocket\"" : "\"websock\xc3\xa9t\""));
  }
}

TEST_F(AnswerRelay, HeadersAreCopiedWithoutHopByHop) {
  // X-Internal has to go because Connection names it, although it is no standard hop-by-hop field.
  // The three Set-Cookie values are interleaved with other fields to show that their order
  // survives.
  auto body = answer(200,
         {{"Connection", "close, X-Internal"}, {"X-Internal", "secret"}, {"Keep-Alive", "timeout=5"},
          {"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2"},
          {"Set-Cookie", "c=3"}, {"Content-Length", "5"}, {"Proxy-Authenticate", "Basic"}},
         {"hello"}, 5);
  serve();
  ASSERT_EQ(w.status(), 200);
  const HeaderMap& h = *w.finalHeader();
  EXPECT_THAT(*h.values("Set-Cookie"), ElementsAre("a=1", "b=2", "c=3"));
  EXPECT_EQ(h.get("Content-Length"), "5");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  for (const char* gone : {"Connection", "X-Internal", "Keep-Alive", "Proxy-Authenticate", "Trailer"}) {
    EXPECT_FALSE(h.has(gone)) << gone;
  }
  EXPECT_EQ(w.body(), "hello");
  EXPECT_FALSE(w.aborted());
  // One read delivers "hello" and the second finds the end.
  EXPECT_EQ(body->reads, 2);
  EXPECT_EQ(body->closes, 1);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(StreamingDecision, EventStreamsAndUnknownLengths) {
  // The type is compared without its parameters, surrounding spaces or letter case, yet as a
  // whole: "text/event-streams" does not match. An unknown length streams whatever the type, while
  // a large known one does not.
  const struct {
    const char* contentType;
    std::int64_t length;
    bool want;
  } rows[] = {
      {"text/event-stream; charset=utf-8", 10, true},
      {"Text/Event-Stream", 10, true},
      {"  text/event-stream  ;x", 10, true},
      {"text/event-streams", 10, false},
      {"text/html", 10, false},
      {"", 1 << 20, false},
      {"text/html", -1, true},
      {"", -1, true},
  };
  for (const auto& r : rows) {
    HeaderMap h;
    // An empty string stands for no Content-Type field at all, not for a field with an empty
    // value.
    if (*r.contentType) h.add("Content-Type", r.contentType);
    EXPECT_EQ(isStreamedAnswer(h, r.length), r.want) << r.contentType << " " << r.length;
  }
}

TEST_F(AnswerRelay, BufferedAnswerIsCopiedInLargePiecesWithoutFlushing) {
  const std::string mib(1 << 20, 'x');
  auto body = answer(200, {{"Content-Length", std::to_string(mib.size())}}, {mib}, mib.size());
  serve();
  EXPECT_EQ(w.body(), mib);
  EXPECT_EQ(w.count(WriterEvent::Flush), 0);
  // 1048576 bytes in pieces of 32768 make 32 writes; the 33rd read finds the end.
  EXPECT_EQ(w.count(WriterEvent::Write), 32);
  EXPECT_EQ(body->reads, 33);
  EXPECT_EQ(body->maxAsked, 32768u);
}

TEST_F(AnswerRelay, StreamedAnswerSendsHeadAtOnceAndFlushesEveryPiece) {
  auto body = answer(200, {{"Content-Type", "application/json"}}, {"one", "two"}, -1);
  body->firstReadDelay = std::chrono::milliseconds(50);
  serve();
  // The head goes out before the slow first piece, then each piece is flushed on its own.
  std::vector<std::string> seq;
  for (const auto& e : w.events) {
    seq.push_back(e.kind == WriterEvent::Status  ? "status"
                  : e.kind == WriterEvent::Write ? "write:" + e.data
                  : e.kind == WriterEvent::Flush ? "flush"
                                                 : "other");
  }
  EXPECT_THAT(seq, ElementsAre("status", "flush", "write:one", "flush", "write:two", "flush"));
}

TEST_F(AnswerRelay, EventStreamWithLengthIsStreamedToo) {
  // The length is known here, so the content type alone causes the flushing.
  answer(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", "6"}}, {"ab", "cdef"}, 6);
  serve();
  EXPECT_EQ(w.body(), "abcdef");
  EXPECT_GE(w.count(WriterEvent::Flush), 2);
  EXPECT_EQ(w.finalHeader()->get("Content-Length"), "6");
}

TEST_F(AnswerRelay, BrokenUpstreamBodyIsLoggedAndAbortsTheClient) {
  // Seven of the 100 declared bytes arrive before the failure. The 200 head is already out by
  // then, so a 502 is no longer possible and aborting is how the client learns of the cut.
  auto body = answer(200, {{"Content-Length", "100"}}, {"partial"}, 100, Error::unexpectedEof());
  transport->answer.trailer = std::make_shared<HeaderMap>();
  serve();
  EXPECT_EQ(w.body(), "partial");
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(body->closes, 1);
  EXPECT_THAT(log.messages(), ElementsAre("forwarding: read error during body copy: unexpected EOF"));
}

TEST_F(AnswerRelay, CancelledOrUnwritableCopyAbortsSilently) {
  // The client went away: the upstream read fails with the cancellation.
  auto body = answer(200, {}, {"a"}, -1, Error::canceled());
  serve();
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(body->closes, 1);

  // A read failing for another reason after the request was cancelled is not logged either.
  transport = std::make_shared<FakeTransport>();
  w = FakeAnswerWriter();
  body = answer(200, {}, {"a"}, -1, Error("read tcp: use of closed network connection"));
  request = makeRequest("GET", "/");
  // Fired before serving, so the read error, which is not itself a cancellation, must be judged by
  // the request's state.
  request.cancel->fire();
  serve();
  EXPECT_TRUE(w.aborted());

  // Writing to the client fails.
  transport = std::make_shared<FakeTransport>();
  w = FakeAnswerWriter();
  w.failWrites = true;
  // The previous request's cancel has already fired; keeping it would hide whether the failed
  // write alone leads to the abort.
  request = makeRequest("GET", "/");
  body = answer(200, {{"Content-Length", "3"}}, {"abc"}, 3);
  serve();
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(body->closes, 1);
  // After the failed write the upstream body is not read again, only closed.
  EXPECT_EQ(body->reads, 1);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(AnswerRelay, AnnouncedTrailersAreRelayedUnderTheirNames) {
  auto body = answer(200, {}, {"data"}, -1);
  transport->answer.trailer = std::make_shared<HeaderMap>();
  // The empty value is a placeholder that announces the name; the real value comes with the body's
  // received trailers.
  transport->answer.trailer->add("X-Checksum", "");
  HeaderMap got;
  got.add("X-Checksum", "abc123");
  body->receivedTrailers = got;
  serve();
  EXPECT_THAT(*w.finalHeader()->values("Trailer"), ElementsAre("X-Checksum"));
  // The final head holds just the announcement, while the value is set on the writer's header map
  // after the body.
  EXPECT_THAT(*w.header().values("X-Checksum"), ElementsAre("abc123"));
  EXPECT_EQ(w.events.back().kind, WriterEvent::Flush);
}

TEST_F(AnswerRelay, UnannouncedTrailersGoAsExplicitTrailerFields) {
  auto body = answer(200, {}, {"data"}, -1);
  HeaderMap got;
  got.add("X-Late", "1");
  body->receivedTrailers = got;
  serve();
  EXPECT_FALSE(w.finalHeader()->has("Trailer"));
  EXPECT_FALSE(w.header().has("X-Late"));
  // The "Trailer:" prefix in the key marks a field that the head did not announce; under its plain
  // name it would look like an ordinary header.
  EXPECT_THAT(*w.header().values("Trailer:X-Late"), ElementsAre("1"));
}

TEST_F(AnswerRelay, AnnouncedTrailerThatNeverArrivesSendsNoField) {
  auto body = answer(200, {}, {"data"}, -1);
  transport->answer.trailer = std::make_shared<HeaderMap>();
  transport->answer.trailer->add("X-Checksum", "");
  body->receivedTrailers = HeaderMap();
  serve();
  EXPECT_THAT(*w.finalHeader()->values("Trailer"), ElementsAre("X-Checksum"));
  EXPECT_FALSE(w.header().has("X-Checksum"));
}

TEST_F(AnswerRelay, InterimAnswersAreRelayedAndCleared) {
  HeaderMap early;
  early.add("Link", "</a.css>; rel=preload");
  early.add("Link", "</b.js>; rel=preload");
  // The 100 carries no fields and follows a 103 with links, so any Link left over from the first
  // would show up in the second or in the final head.
  transport->interimAnswers = {{103, early}, {100, HeaderMap()}};
  answer(200, {{"Content-Length", "2"}}, {"ok"}, 2);
  serve();
  auto interims = w.interims();
  ASSERT_EQ(interims.size(), 2u);
  EXPECT_EQ(interims[0]->code, 103);
  EXPECT_THAT(*interims[0]->header.values("Link"),
              ElementsAre("</a.css>; rel=preload", "</b.js>; rel=preload"));
  EXPECT_EQ(interims[1]->code, 100);
  EXPECT_TRUE(interims[1]->header.empty());
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.finalHeader()->has("Link"));
}

// An interim answer does not use up the final status, so a later transport failure can still be
// reported as 502.
TEST_F(AnswerRelay, FailureAfterInterimAnswersStillGives502) {
  transport->interimAnswers = {{103, HeaderMap()}};
  transport->failure = Error("too many 1xx informational responses");
  serve();
  ASSERT_EQ(w.interims().size(), 1u);
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(log.messages().size(), 1u);
}

}  // namespace
}  // namespace quorvia
