/*
 * Runs writeRequest against a FakeStream and compares the bytes, their split into single writes
 * and the outcome with what the request should produce. makeRequest and setBody build the input,
 * and write performs one run, returning a Written with what reached the connection. Tests that
 * have to watch the order of events, such as a body read against the writes before it or a
 * continue verdict against the flushed head, build the stream, writer and gate themselves so they
 * can look at them while the coroutine runs.
 */
#include "upstream/wire/requestWriter.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fakeStream.h"
#include "http/url.h"
#include "support/fakeBody.h"

namespace quorvia {
namespace {

using test::FakeBody;
using test::FakeStream;
using test::runCo;

// A bad URL is recorded as a failure but the request is still returned, because the ASSERT_ macros
// can't be used in a function that returns a value.
OutgoingRequest makeRequest(std::string method, std::string_view url) {
  OutgoingRequest req;
  req.method = std::move(method);
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  if (u) req.url = *u;
  req.cancel = CancelSignal::make();
  return req;
}

// A length of -1 means unknown and leads to chunked framing, except for CONNECT. Tests cast
// req.body back to FakeBody, so the body put here must stay one.
void setBody(OutgoingRequest& req, std::vector<std::string> pieces, std::int64_t length) {
  req.body = std::make_shared<FakeBody>(std::move(pieces));
  req.contentLength = length;
}

struct Written {
  Result<WriteOutcome> result = Error("not run");
  std::vector<std::string> writes;
  std::string all;
  std::uint64_t counted = 0;
};

Written write(OutgoingRequest& req, const RequestWriteOptions& opt = {}) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  BufferedWriter w(fake, opt.limits.writeBufferSize);
  Written out;
  out.result = runCo(io, writeRequest(w, req, opt));
  out.writes = fake->writes;
  out.all = fake->written();
  out.counted = w.bytesWritten();
  return out;
}

// The head bytes are the serializer's (its tables are in the codec's tests); what the request
// brings besides them changes nothing: the version is always 1.1, and the request's header map
// is left as it was.
TEST(RequestWriter, WritesTheSerializedHead) {
  auto req = makeRequest("GET", "http://up.example/");
  req.proto = "HTTP/1.0";
  req.protoMinor = 0;
  req.header.add("User-Agent", "ua");
  RequestWriteOptions opt;
  opt.acceptEncoding = "gzip";
  Written w = write(req, opt);
  ASSERT_TRUE(w.result) << w.result.error().text();
  EXPECT_TRUE(w.result->bodySent);
  const std::string expected =
      "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nAccept-Encoding: gzip\r\n\r\n";
  EXPECT_EQ(w.all, expected);
  EXPECT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.counted, expected.size());
  EXPECT_FALSE(req.header.has("Accept-Encoding"));
  std::string head;
  ASSERT_TRUE(appendRequestHead(head, req, opt));
  EXPECT_EQ(head, expected);
}

TEST(RequestWriter, HeadLongerThanTheBufferGoesOutWholeBeforeTheBody) {
  // The head is built in the writer's buffer, which it may outgrow.
  auto req = makeRequest("POST", "http://up.example/upload");
  req.header.add("User-Agent", "ua");
  req.header.add("X-Long", std::string(300, 'a'));
  setBody(req, {"hello", " world"}, 11);
  RequestWriteOptions opt;
  // The X-Long line alone is 310 bytes, so the head outgrows the 64-byte buffer several times over
  // and must still precede the body intact.
  opt.limits.writeBufferSize = 64;
  Written w = write(req, opt);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all,
            "POST /upload HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 11\r\n"
            "X-Long: " + std::string(300, 'a') + "\r\n\r\nhello world");
  EXPECT_EQ(w.counted, w.all.size());
}

TEST(RequestWriter, RefusalsWriteNothing) {
  auto ctl = makeRequest("GET", "http://up.example/p");
  // The literal is split because "\x01b" would be read as one hex escape.
  ctl.url.rawQuery = "a\x01" "b";
  auto del = makeRequest("GET", "http://up.example/p");
  del.url.rawQuery = "a\x7f";
  auto badTrailer = makeRequest("POST", "http://up.example/p");
  badTrailer.trailer = std::make_shared<HeaderMap>();
  // The name is given in lower case and comes back in the error in canonical form. Length -1 below
  // makes the request chunked, the framing that carries trailers.
  badTrailer.trailer->add("content-length", "");
  setBody(badTrailer, {"x"}, -1);
  auto badHost = makeRequest("GET", "http://up.example/p");
  badHost.host = "bad host";
  RequestWriteOptions absolute;
  absolute.form = TargetForm::Absolute;
  struct Case {
    OutgoingRequest* req;
    std::string error;
    RequestWriteOptions opt = {};
  } cases[] = {
      {&ctl, "invalid control character in request target"},
      {&del, "invalid control character in request target"},
      {&badTrailer, "invalid Trailer key \"Content-Length\""},
      {&badHost, "http: invalid Host header", absolute},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Held here so the closed check works even if the writer drops the request's pointer. Of these
    // requests just the trailer one has a body, and a refusal must still close it.
    auto body = c.req->body;
    Written w = write(*c.req, c.opt);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().text(), c.error);
    EXPECT_EQ(w.all, "");
    EXPECT_EQ(w.counted, 0u);
    if (body) {
      EXPECT_TRUE(std::static_pointer_cast<FakeBody>(body)->closed);
    }
  }
}

TEST(RequestWriter, BodyWithLengthFlushesHeadFirst) {
  auto req = makeRequest("PUT", "http://up.example/u");
  req.header.add("User-Agent", "ua");
  setBody(req, {"hel", "lo"}, 5);
  auto body = std::static_pointer_cast<FakeBody>(req.body);
  Written w = write(req);
  ASSERT_TRUE(w.result);
  const std::string head = "PUT /u HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 5\r\n\r\n";
  ASSERT_GE(w.writes.size(), 2u);
  // The head goes out alone, not merged with the first body bytes, so the upstream can act on it
  // while the client's body is still to come.
  EXPECT_EQ(w.writes[0], head);
  EXPECT_EQ(w.all, head + "hello");
  EXPECT_TRUE(body->closed);
}

TEST(RequestWriter, ChunkedUploadChunkPerRead) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  BufferedWriter w(fake);
  auto req = makeRequest("POST", "http://up.example/up");
  req.header.add("User-Agent", "ua");
  req.trailer = std::make_shared<HeaderMap>();
  req.trailer->add("X-Sum", "");
  // The middle piece is larger than one 32768-byte read, so it takes two and becomes two chunks,
  // with 7232 bytes in the second.
  setBody(req, {"abc", std::string(40000, 'z'), "0123456789abcdefg"}, -1);
  auto body = std::static_pointer_cast<FakeBody>(req.body);
  // What had reached the connection each time the writer went back to the client's body.
  std::vector<std::string> seen;
  // Called ahead of a body read, so a chunk still held in the writer's buffer would be missing
  // from the snapshot.
  body->beforeRead = [&] { seen.push_back(fake->written()); };
  body->receivedTrailers.emplace();
  body->receivedTrailers->add("X-Sum", "ignored: the request's map wins");
  req.trailer->set("X-Sum", "42");  // as filled when the client's body ended

  auto r = runCo(io, writeRequest(w, req, {}));
  ASSERT_TRUE(r) << r.error().text();
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Sum\r\n\r\n";
  // Sizes are hex: 8000 is 32768, 1c40 is 7232 and 11 is 17.
  const std::vector<std::string> chunks = {
      "3\r\nabc\r\n",
      "8000\r\n" + std::string(32768, 'z') + "\r\n",
      "1c40\r\n" + std::string(40000 - 32768, 'z') + "\r\n",
      "11\r\n0123456789abcdefg\r\n",
  };
  // One read for "abc", two for the long piece, one for the digits and one that finds the end.
  ASSERT_EQ(seen.size(), 5u);
  std::string expect = head;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], expect) << "before read " << i;
    if (i < chunks.size()) expect += chunks[i];
  }
  EXPECT_EQ(fake->written(), expect + "0\r\nX-Sum: 42\r\n\r\n");
  EXPECT_TRUE(body->closed);
}

// How large the reads of the client's body are, and that each piece, framing included, goes
// to the connection in one write: a declared length in pieces of up to limits.lengthCopy but
// never more than the body, a chunked body in chunks of up to limits.copyChunk.
TEST(RequestWriter, PiecesOfTheBodyAndTheirWrites) {
  struct Case {
    const char* name;
    std::int64_t length;  // -1: chunked
    std::size_t size;
    std::size_t maxAsked;
    std::vector<std::string> pieceWrites;  // the writes after the head, the end's flush left out
  };
  const std::string big(600000, 'q');
  // 600000 bytes with a length make two pieces of 262144 and one of 75712; 70000 chunked make two
  // of 32768 and one of 4464, which is 1170 in hex.
  const std::vector<Case> cases = {
      {"short length", 5, 5, 5, {"qqqqq"}},
      {"long length", 600000, 600000, 262144,
       {std::string(262144, 'q'), std::string(262144, 'q'), std::string(600000 - 2 * 262144, 'q')}},
      {"chunked", -1, 70000, 32768,
       {"8000\r\n" + std::string(32768, 'q') + "\r\n", "8000\r\n" + std::string(32768, 'q') + "\r\n",
        "1170\r\n" + std::string(70000 - 2 * 32768, 'q') + "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest("POST", "http://up.example/up");
    req.header.add("User-Agent", "ua");
    setBody(req, {big.substr(0, c.size)}, c.length);
    auto body = std::static_pointer_cast<FakeBody>(req.body);
    Written w = write(req);
    ASSERT_TRUE(w.result) << w.result.error().text();
    EXPECT_EQ(body->maxAsked, c.maxAsked);
    ASSERT_GE(w.writes.size(), 1 + c.pieceWrites.size());
    for (std::size_t i = 0; i < c.pieceWrites.size(); ++i) {
      // Compared inside EXPECT_TRUE so a mismatch prints a size instead of hundreds of thousands
      // of bytes. Index 0 is the head.
      EXPECT_TRUE(w.writes[1 + i] == c.pieceWrites[i]) << "write " << 1 + i << " of " << w.writes[1 + i].size() << " bytes";
    }
  }
}

TEST(RequestWriter, ChunkedUploadTrailersFromTheBody) {
  // Announced names whose values only arrived with the client's body; an unannounced field
  // stays behind, and so does an announced one the client never sent.
  auto req = makeRequest("POST", "http://up.example/up");
  req.header.add("User-Agent", "ua");
  req.trailer = std::make_shared<HeaderMap>();
  req.trailer->add("X-Late", "");
  req.trailer->add("X-Missing", "");
  setBody(req, {"abc"}, -1);
  auto body = std::static_pointer_cast<FakeBody>(req.body);
  body->receivedTrailers.emplace();
  body->receivedTrailers->add("X-Late", "v");
  body->receivedTrailers->add("X-Unannounced", "u");
  Written w = write(req);
  ASSERT_TRUE(w.result);
  // Both names are announced, since the head is gone before it is known which of them the client
  // will send.
  EXPECT_NE(w.all.find("Trailer: X-Late,X-Missing\r\n"), std::string::npos);
  EXPECT_TRUE(w.all.ends_with("3\r\nabc\r\n0\r\nX-Late: v\r\n\r\n"));

  // Without a trailer map nothing was announced, so the received field is dropped and the body
  // ends with a bare final chunk.
  auto none = makeRequest("POST", "http://up.example/up");
  setBody(none, {"abc"}, -1);
  std::static_pointer_cast<FakeBody>(none.body)->receivedTrailers.emplace();
  std::static_pointer_cast<FakeBody>(none.body)->receivedTrailers->add("X-Unannounced", "u");
  w = write(none);
  ASSERT_TRUE(w.result);
  EXPECT_TRUE(w.all.ends_with("3\r\nabc\r\n0\r\n\r\n"));
}

TEST(RequestWriter, ConnectWithUnknownLengthIsNeverChunked) {
  auto req = makeRequest("CONNECT", "http://up.example/t");
  req.header.add("User-Agent", "ua");
  setBody(req, {"raw", "bytes"}, -1);
  Written w = write(req);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all, "CONNECT /t HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\nrawbytes");
}

TEST(RequestWriter, BodyFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // What the body returns once its pieces are used up. A plain EOF is a proper end and leaves
    // the length check to find the mismatch; the other errors here pass through with their own
    // text and the kind ClientBodyRead.
    Error end;
    std::int64_t length;
    // In the longer case the text gives 6, the full length of the body, so the writer has to count
    // past the declared 2.
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"shorter than declared", {"abc"}, Error::eof(), 5, "http: ContentLength=5 with Body length 3",
       ErrorKind::Other},
      {"longer than declared", {"abcd", "ef"}, Error::eof(), 2, "http: ContentLength=2 with Body length 6",
       ErrorKind::Other},
      {"client body broke off", {"ab"}, Error::unexpectedEof(), 5, "unexpected EOF", ErrorKind::ClientBodyRead},
      {"client body broke off, chunked", {"ab"}, Error("read tcp: connection reset by peer"), -1,
       "read tcp: connection reset by peer", ErrorKind::ClientBodyRead},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest("POST", "http://up.example/");
    req.header.add("User-Agent", "ua");
    req.body = std::make_shared<FakeBody>(c.pieces, c.end);
    req.contentLength = c.length;
    auto body = std::static_pointer_cast<FakeBody>(req.body);
    Written w = write(req);
    ASSERT_FALSE(w.result);
    EXPECT_EQ(w.result.error().text(), c.error);
    EXPECT_EQ(w.result.error().kind(), c.kind);
    EXPECT_TRUE(body->closed);
    EXPECT_GT(w.counted, 0u);  // the head was out before the body failed
  }
}

TEST(RequestWriter, WriteFailureCountsNothing) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->failWritesWith(Error("write tcp: broken pipe"));
  BufferedWriter w(fake);
  auto req = makeRequest("GET", "http://up.example/");
  auto r = runCo(io, writeRequest(w, req, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write tcp: broken pipe");
  // The stream refused the head, so bytes that were merely buffered must not count as written.
  EXPECT_EQ(w.bytesWritten(), 0u);
}

// The continue wait: the verdict arrives while the writer waits with the head already sent.
TEST(RequestWriter, ContinueWait) {
  struct Case {
    std::string name;
    std::optional<ContinueVerdict> verdict;  // nullopt: nobody answers
    bool bodySent;
  } cases[] = {
      {"100 sends the body", ContinueVerdict::SendBody, true},
      {"a final answer keeps it back", ContinueVerdict::FinalAnswer, false},
      {"a closing connection keeps it back", ContinueVerdict::Closing, false},
      {"silence sends it after the wait", std::nullopt, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto fake = std::make_shared<FakeStream>(io.get_executor());
    BufferedWriter w(fake);
    ContinueGate gate(io.get_executor());
    auto req = makeRequest("PUT", "http://up.example/");
    req.header.add("User-Agent", "ua");
    req.header.add("Expect", "100-continue");
    setBody(req, {"hello"}, 5);
    auto body = std::static_pointer_cast<FakeBody>(req.body);
    RequestWriteOptions opt;
    opt.continueGate = &gate;
    // With a verdict due after 10 ms, 30 seconds rules out the timeout as the reason the wait
    // ended; with none, 20 ms lets it run out quickly.
    opt.limits.continueWait = c.verdict ? std::chrono::seconds(30) : std::chrono::milliseconds(20);

    // A value the check for 1 can't accept, so a release that never ran shows up.
    std::size_t writesAtVerdict = 99;
    if (c.verdict) {
      // Spawned before writeRequest and run by the same io_context inside runCo, so the release
      // lands while the writer is suspended in its wait. The captured locals outlive it because
      // io.run returns when both coroutines are done.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        writesAtVerdict = fake->writes.size();
        gate.release(*c.verdict);
      }, asio::detached);
    }
    auto r = runCo(io, writeRequest(w, req, opt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bodySent, c.bodySent);
    if (c.verdict) {
      EXPECT_EQ(writesAtVerdict, 1u);  // only the head, flushed
    }
    // Held back, the output stops at the head's blank line although the request has a length of 5.
    EXPECT_EQ(fake->written().ends_with("\r\n\r\nhello"), c.bodySent);
    EXPECT_TRUE(body->closed);
  }
}

TEST(RequestWriter, ContinueWaitOnlyWithBody) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  BufferedWriter w(fake);
  ContinueGate gate(io.get_executor());
  auto req = makeRequest("GET", "http://up.example/");
  RequestWriteOptions opt;
  opt.continueGate = &gate;
  // An hour, so that a wait begun without a body would hang the test rather than slip by. With
  // nothing to hold back, bodySent is true.
  opt.limits.continueWait = std::chrono::hours(1);
  auto r = runCo(io, writeRequest(w, req, opt));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bodySent);
}

// True as long as the request has no say of its own: an empty Accept-Encoding counts as absent,
// while "identity" is a choice to respect. HEAD brings no body to compress, and a byte range of a
// compressed body couldn't be decoded by itself.
TEST(RequestWriter, TransparentGzipRule) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool wants;
  } cases[] = {
      {"GET", {}, true},
      {"POST", {}, true},
      {"GET", {{"Accept-Encoding", ""}}, true},
      {"GET", {{"Accept-Encoding", "gzip, br"}}, false},
      {"GET", {{"Accept-Encoding", "identity"}}, false},
      {"HEAD", {}, false},
      {"GET", {{"Range", "bytes=0-1"}}, false},
  };
  for (auto& c : cases) {
    auto req = makeRequest(c.method, "http://up.example/");
    for (auto& [k, v] : c.headers) req.header.add(k, v);
    EXPECT_EQ(wantsTransparentGzip(req), c.wants) << c.method << " " << c.headers.size();
  }
}

}  // namespace
}  // namespace quorvia
