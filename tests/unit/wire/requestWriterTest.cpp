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

OutgoingRequest makeRequest(std::string method, std::string_view url) {
  OutgoingRequest req;
  req.method = std::move(method);
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  if (u) req.url = *u;
  req.cancel = CancelSignal::make();
  return req;
}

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

TEST(RequestWriter, HeadsByteForByte) {
  struct Case {
    std::string name;
    std::function<OutgoingRequest()> make;
    std::string expected;
  } cases[] = {
      {"GET, own headers sorted after the fixed lines",
       [] {
         auto r = makeRequest("GET", "http://up.example:8080/a%20b/c?x=1&y");
         r.header.add("X-B", "2");
         r.header.add("User-Agent", "curl/8.0");
         r.header.add("Accept", "*/*");
         r.header.add("X-A", "1");
         return r;
       },
       "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: up.example:8080\r\nUser-Agent: curl/8.0\r\n"
       "Accept: */*\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"empty method and path",
       [] {
         auto r = makeRequest("", "http://up.example");
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n"},
      {"client spoke HTTP/1.0",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.proto = "HTTP/1.0";
         r.protoMinor = 0;
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n"},
      {"POST without body announces length 0",
       [] {
         auto r = makeRequest("POST", "http://up.example/p");
         r.header.add("User-Agent", "ua");
         return r;
       },
       "POST /p HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE without body",
       [] {
         auto r = makeRequest("DELETE", "http://up.example/p");
         r.header.add("User-Agent", "ua");
         return r;
       },
       "DELETE /p HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n"},
      {"two values, cleaned values, invalid names and own framing headers dropped",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.header.add("User-Agent", "ua");
         r.header.add("X-Two", "first");
         r.header.add("X-Two", "second");
         r.header.add("X-Dirty", " \tline1\r\nline2\n ");
         r.header.addRaw("Bad Name", "v");
         r.header.add("Content-Length", "99");
         r.header.add("Transfer-Encoding", "gzip");
         r.header.add("Trailer", "X-T");
         r.header.add("Host", "other");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nX-Dirty: line1  line2\r\n"
       "X-Two: first\r\nX-Two: second\r\n\r\n"},
      {"User-Agent: default only without an entry",
       [] { return makeRequest("GET", "http://up.example/"); },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: quorvia-proxy/1.1\r\n\r\n"},
      {"User-Agent: an empty entry means none",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.header.add("User-Agent", "");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\n\r\n"},
      {"User-Agent: first value, cleaned",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.header.add("User-Agent", " a\r\nb ");
         r.header.add("User-Agent", "second");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: a  b\r\n\r\n"},
      {"Host: the request's own value wins, IDNA converted",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.host = "b\xc3\xbc" "cher.example:81";
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:81\r\nUser-Agent: ua\r\n\r\n"},
      {"Host: IPv6 zone removed",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.host = "[fe80::1%en0]:8080";
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: ua\r\n\r\n"},
      {"Host: a forbidden byte empties it",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.host = "evil.example/x y";
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: ua\r\n\r\n"},
      {"close flag adds Connection: close once",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.close = true;
         r.header.add("User-Agent", "ua");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nConnection: close\r\n\r\n"},
      {"close flag with the token already there",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.close = true;
         r.header.add("User-Agent", "ua");
         r.header.add("Connection", "keep-alive, Close");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nConnection: keep-alive, Close\r\n\r\n"},
      {"Trailer line sorted and joined",
       [] {
         auto r = makeRequest("GET", "http://up.example/");
         r.header.add("User-Agent", "ua");
         r.trailer = std::make_shared<HeaderMap>();
         r.trailer->add("x-checksum", "");
         r.trailer->add("A-Trail", "");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nTrailer: A-Trail,X-Checksum\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = c.make();
    Written w = write(req);
    ASSERT_TRUE(w.result) << w.result.error().text();
    EXPECT_TRUE(w.result->bodySent);
    EXPECT_EQ(w.all, c.expected);
    EXPECT_EQ(w.counted, c.expected.size());
  }
}

TEST(RequestWriter, ExtraHeadersComeLastAndSorted) {
  auto req = makeRequest("GET", "http://up.example/");
  req.header.add("User-Agent", "ua");
  req.header.add("Zzz", "own");
  RequestWriteOptions opt;
  opt.proxyAuthorization = "Basic dTpw";
  opt.acceptEncoding = "gzip";
  Written w = write(req, opt);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all,
            "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nZzz: own\r\n"
            "Accept-Encoding: gzip\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_FALSE(req.header.has("Accept-Encoding"));
}

TEST(RequestWriter, HeadLongerThanTheBufferGoesOutWholeBeforeTheBody) {
  // The head is built in the writer's buffer, which it may outgrow.
  auto req = makeRequest("POST", "http://up.example/upload");
  req.header.add("User-Agent", "ua");
  req.header.add("X-Long", std::string(300, 'a'));
  setBody(req, {"hello", " world"}, 11);
  RequestWriteOptions opt;
  opt.limits.writeBufferSize = 64;
  Written w = write(req, opt);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all,
            "POST /upload HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 11\r\n"
            "X-Long: " + std::string(300, 'a') + "\r\n\r\nhello world");
  EXPECT_EQ(w.counted, w.all.size());
}

TEST(RequestWriter, TargetForms) {
  auto req = makeRequest("GET", "http://up.example/p?q=1");
  req.host = "client.example:8080";
  req.header.add("User-Agent", "ua");
  RequestWriteOptions opt;
  opt.form = TargetForm::Absolute;
  Written w = write(req, opt);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all,
            "GET http://client.example:8080/p?q=1 HTTP/1.1\r\nHost: client.example:8080\r\n"
            "User-Agent: ua\r\n\r\n");

  req.host = "bad host";
  w = write(req, opt);
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().text(), "http: invalid Host header");
  EXPECT_EQ(w.counted, 0u);

  // The tunnel request to an upstream proxy.
  OutgoingRequest tunnel;
  tunnel.method = "CONNECT";
  tunnel.url.host = "secure.example:443";
  tunnel.host = "secure.example:443";
  RequestWriteOptions topt;
  topt.proxyAuthorization = "Basic dTpw";
  w = write(tunnel, topt);
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.all,
            "CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n"
            "User-Agent: quorvia-proxy/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(RequestWriter, RefusalsWriteNothing) {
  auto ctl = makeRequest("GET", "http://up.example/p");
  ctl.url.rawQuery = "a\x01" "b";
  auto del = makeRequest("GET", "http://up.example/p");
  del.url.rawQuery = "a\x7f";
  auto badTrailer = makeRequest("POST", "http://up.example/p");
  badTrailer.trailer = std::make_shared<HeaderMap>();
  badTrailer.trailer->add("content-length", "");
  setBody(badTrailer, {"x"}, -1);
  struct Case {
    OutgoingRequest* req;
    std::string error;
  } cases[] = {
      {&ctl, "invalid control character in request target"},
      {&del, "invalid control character in request target"},
      {&badTrailer, "invalid Trailer key \"Content-Length\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto body = c.req->body;
    Written w = write(*c.req);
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
  setBody(req, {"abc", std::string(40000, 'z'), "0123456789abcdefg"}, -1);
  auto body = std::static_pointer_cast<FakeBody>(req.body);
  // What had reached the connection each time the writer went back to the client's body.
  std::vector<std::string> seen;
  body->beforeRead = [&] { seen.push_back(fake->written()); };
  body->receivedTrailers.emplace();
  body->receivedTrailers->add("X-Sum", "ignored: the request's map wins");
  req.trailer->set("X-Sum", "42");  // as filled when the client's body ended

  auto r = runCo(io, writeRequest(w, req, {}));
  ASSERT_TRUE(r) << r.error().text();
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Sum\r\n\r\n";
  const std::vector<std::string> chunks = {
      "3\r\nabc\r\n",
      "8000\r\n" + std::string(32768, 'z') + "\r\n",
      "1c40\r\n" + std::string(40000 - 32768, 'z') + "\r\n",
      "11\r\n0123456789abcdefg\r\n",
  };
  ASSERT_EQ(seen.size(), 5u);
  std::string expect = head;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], expect) << "before read " << i;
    if (i < chunks.size()) expect += chunks[i];
  }
  EXPECT_EQ(fake->written(), expect + "0\r\nX-Sum: 42\r\n\r\n");
  EXPECT_TRUE(body->closed);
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
  EXPECT_NE(w.all.find("Trailer: X-Late,X-Missing\r\n"), std::string::npos);
  EXPECT_TRUE(w.all.ends_with("3\r\nabc\r\n0\r\nX-Late: v\r\n\r\n"));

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
    Error end;
    std::int64_t length;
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
    opt.limits.continueWait = c.verdict ? std::chrono::seconds(30) : std::chrono::milliseconds(20);

    std::size_t writesAtVerdict = 99;
    if (c.verdict) {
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
  opt.limits.continueWait = std::chrono::hours(1);
  auto r = runCo(io, writeRequest(w, req, opt));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bodySent);
}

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
