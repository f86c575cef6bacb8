/*
 * Sends hand-made requests through the forwarding handler in process and checks the outgoing
 * request it produced: URL, headers, length, body, trailers and cancellation. Each test builds an
 * inbound request, adjusts its fields and passes it to forward(), which serves it to the end
 * through a new handler and returns the copy that the fake transport kept. The transport and the
 * answer writer last for a whole test, so a test that forwards again first puts in a new
 * transport; otherwise the record of an earlier request could pass for the present one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlerFixture.h"

namespace quorvia {
namespace {

using test::FakeBody;
using test::FakeTransport;
using test::makeRequest;
using ::testing::ElementsAre;

class RequestRewrite : public test::HandlerFixture {
 protected:
  // Serves `r` against the target and returns what the upstream transport was given.
  const OutgoingRequest& forward(InboundRequest& r,
                                 std::string_view target = "http://upstream.test:8080") {
    // Runs the whole exchange before returning; an exception that escapes the handler is rethrown
    // here and reaches the test.
    serveWith(parseUrl(target), r);
    // The record is empty when the handler answered without a round trip. The reference returned
    // below points into the current transport, so read it before `transport` is replaced.
    if (!transport->seen) throw std::runtime_error("the transport was not called");
    return *transport->seen;
  }
};

TEST_F(RequestRewrite, AimsAtTargetAndKeepsClientHostAndMessage) {
  auto r = makeRequest("PATCH", "/x%41/y?a=2;b", {{"Pragma", "no-cache"}, {"Cache-Control", "no-cache"},
                                                  {"X-Forwarded-Host", "orig"}, {"Forwarded", "for=x"},
                                                  {"User-Agent", "curl/8"}});
  r.proto = "HTTP/1.0";
  r.protoMinor = 0;
  // The target carries every part that needs a decision. "/base/" and "/x%41/y" join with a single
  // slash, "k=1" and "a=2;b" join with "&", and the user info and fragment are dropped.
  const auto& out = forward(r, "https://user:pw@upstream.test:8443/base/?k=1#frag");
  EXPECT_EQ(out.method, "PATCH");
  EXPECT_EQ(out.proto, "HTTP/1.0");
  EXPECT_EQ(out.url.scheme, "https");
  EXPECT_EQ(out.url.host, "upstream.test:8443");
  // The client's own escaping survives in the escaped form, while `path` holds the decoded one,
  // where %41 is "A".
  EXPECT_EQ(out.url.escapedPath(), "/base/x%41/y");
  EXPECT_EQ(out.url.path, "/base/xA/y");
  EXPECT_EQ(out.url.rawQuery, "k=1&a=2;b");
  EXPECT_FALSE(out.url.hasUser);
  EXPECT_EQ(out.url.fragment, "");
  // Only the URL names the target; the host stays the one the client asked for.
  EXPECT_EQ(out.host, "client-named.example");
  EXPECT_EQ(out.remoteAddr, "192.0.2.7:4711");
  EXPECT_EQ(out.header.get("Pragma"), "no-cache");
  EXPECT_EQ(out.header.get("Cache-Control"), "no-cache");
  EXPECT_EQ(out.header.get("X-Forwarded-Host"), "orig");
  EXPECT_EQ(out.header.get("Forwarded"), "for=x");
  EXPECT_EQ(out.header.get("User-Agent"), "curl/8");
  EXPECT_FALSE(out.header.has("Via"));
  EXPECT_EQ(w.status(), 200);
}

TEST_F(RequestRewrite, InvalidPathBytesGoOutInStandardEncoding) {
  // "|" may not stand raw in a path, so the client's spelling is given up and the decoded path
  // "/a/b|c" is encoded afresh. That turns "|" into %7C and leaves the former %2F as a plain
  // slash.
  auto r = makeRequest("GET", "/a%2Fb|c");
  const auto& out = forward(r);
  EXPECT_EQ(out.url.escapedPath(), "/a/b%7Cc");

  // With valid escapes on both sides, each side keeps its %2F.
  auto r2 = makeRequest("GET", "/x%2Fy");
  transport = std::make_shared<FakeTransport>();
  const auto& out2 = forward(r2, "http://upstream.test/a%2Fb");
  EXPECT_EQ(out2.url.escapedPath(), "/a%2Fb/x%2Fy");
}

TEST_F(RequestRewrite, AsteriskTargetIsJoinedLikeAPath) {
  auto r = makeRequest("PRI", "*");
  r.proto = "HTTP/2.0";
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.contentLength = -1;
  const auto& out = forward(r, "http://upstream.test/base");
  EXPECT_EQ(out.url.escapedPath(), "/base/*");
  // Its body is given as unknown but is empty: none goes upstream.
  EXPECT_EQ(out.contentLength, 0);
  EXPECT_EQ(out.body, nullptr);
}

TEST_F(RequestRewrite, ForwardedForHoldsOneMergedLine) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::optional<std::string> want;
  } rows[] = {
      {{}, "192.0.2.7:4711", "192.0.2.7"},
      {{{"X-Forwarded-For", "198.51.100.1"}}, "192.0.2.7:4711", "198.51.100.1, 192.0.2.7"},
      {{{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.5"}},
       "192.0.2.7:4711",
       "198.51.100.1, 203.0.113.5, 192.0.2.7"},
      {{{"X-Forwarded-For", ""}}, "192.0.2.7:4711", ", 192.0.2.7"},
      {{}, "[2001:db8::1]:5000", "2001:db8::1"},
      {{{"X-Forwarded-For", "198.51.100.1"}, {"Connection", "X-Forwarded-For"}},
       "192.0.2.7:4711",
       "192.0.2.7"},
      // An address that does not split leaves the header as the client sent it.
      {{{"X-Forwarded-For", "198.51.100.1"}}, "not-an-address", "198.51.100.1"},
      {{}, "", std::nullopt},
  };
  for (const auto& row : rows) {
    transport = std::make_shared<FakeTransport>();
    auto r = makeRequest("GET", "/", row.headers);
    r.remoteAddr = row.remote;
    const auto& out = forward(r);
    if (row.want) {
      // A single expected element also fails the row if the addresses go out on several lines.
      EXPECT_THAT(*out.header.values("X-Forwarded-For"), ElementsAre(*row.want)) << row.remote;
    } else {
      EXPECT_FALSE(out.header.has("X-Forwarded-For"));
    }
  }
}

TEST_F(RequestRewrite, HopByHopHeadersStayBehind) {
  // X-Custom goes because "Connection" names it, the others because they concern one hop only.
  // "Upgrade" is not listed in "Connection" here, so it is not added back.
  auto r = makeRequest("GET", "/", {{"Connection", "keep-alive, X-Custom"}, {"X-Custom", "1"},
                                    {"Keep-Alive", "timeout=5"}, {"Proxy-Authorization", "Basic eA=="},
                                    {"Proxy-Connection", "keep-alive"}, {"Trailer", "X-T"},
                                    {"Upgrade", "websocket"}, {"X-Kept", "2"}});
  r.close = true;
  const auto& out = forward(r);
  for (const char* gone : {"Connection", "X-Custom", "Keep-Alive", "Proxy-Authorization",
                           "Proxy-Connection", "Trailer", "Upgrade", "Te"}) {
    EXPECT_FALSE(out.header.has(gone)) << gone;
  }
  EXPECT_EQ(out.header.get("X-Kept"), "2");
  EXPECT_FALSE(out.close);
}

TEST_F(RequestRewrite, ConnectionCloseIsNotPassedOn) {
  auto r = makeRequest("GET", "/", {{"Connection", "close"}});
  r.close = true;
  const auto& out = forward(r);
  EXPECT_FALSE(out.header.has("Connection"));
  EXPECT_FALSE(out.close);
}

TEST_F(RequestRewrite, TeKeepsOnlyTrailers) {
  // Tokens are matched without regard to case or surrounding blanks and across repeated lines:
  // "deflate" plus " Trailers " gives one plain "trailers".
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } rows[] = {
      {{{"Te", "trailers, deflate"}}, "trailers"},
      {{{"Te", "deflate"}}, std::nullopt},
      {{{"Te", "deflate"}, {"Te", " Trailers "}}, "trailers"},
      // Read from the client's own headers, so naming it in "Connection" does not lose it.
      {{{"Connection", "Te"}, {"Te", "trailers"}}, "trailers"},
  };
  for (const auto& row : rows) {
    transport = std::make_shared<FakeTransport>();
    auto r = makeRequest("GET", "/", row.headers);
    const auto& out = forward(r);
    if (row.want) {
      EXPECT_THAT(*out.header.values("Te"), ElementsAre(*row.want));
    } else {
      EXPECT_FALSE(out.header.has("Te"));
    }
  }
}

TEST_F(RequestRewrite, UpgradeIsReAddedOnlyWhenAsked) {
  // Both headers are hop-by-hop and get removed; they return only because "Connection" lists
  // "Upgrade".
  auto r = makeRequest("GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                      {"Sec-Websocket-Key", "abc"}});
  const auto& out = forward(r);
  EXPECT_THAT(*out.header.values("Connection"), ElementsAre("Upgrade"));
  EXPECT_THAT(*out.header.values("Upgrade"), ElementsAre("websocket"));
  EXPECT_EQ(out.header.get("Sec-Websocket-Key"), "abc");

  transport = std::make_shared<FakeTransport>();
  auto plain = makeRequest("GET", "/ws", {{"Upgrade", "websocket"}});
  const auto& out2 = forward(plain);
  EXPECT_FALSE(out2.header.has("Upgrade"));
  EXPECT_FALSE(out2.header.has("Connection"));
}

TEST_F(RequestRewrite, UserAgentEntryAlwaysPresent) {
  auto r = makeRequest("GET", "/");
  const auto& out = forward(r);
  // A client without a User-Agent yields an entry with an empty value, not a missing one. This
  // must hold before the next line dereferences the values.
  ASSERT_TRUE(out.header.has("User-Agent"));
  EXPECT_THAT(*out.header.values("User-Agent"), ElementsAre(""));
}

TEST_F(RequestRewrite, BodyOnlyWhenLengthIsNotZero) {
  for (const char* method : {"GET", "POST"}) {
    transport = std::make_shared<FakeTransport>();
    auto r = makeRequest(method, "/");
    // makeRequest always supplies a body object, so a null body below shows that the handler
    // dropped it because of the zero length.
    r.contentLength = 0;
    const auto& out = forward(r);
    EXPECT_EQ(out.body, nullptr) << method;
    EXPECT_EQ(out.contentLength, 0) << method;
  }

  transport = std::make_shared<FakeTransport>();
  auto post = makeRequest("POST", "/");
  auto body = std::make_shared<FakeBody>(std::vector<std::string>{"hello"});
  post.body = body;
  post.contentLength = 5;
  const auto& out = forward(post);
  EXPECT_EQ(out.body, body);  // shared, not copied
  EXPECT_EQ(out.contentLength, 5);
  EXPECT_EQ(body->closes, 1);  // closed when the handler returned

  transport = std::make_shared<FakeTransport>();
  auto chunked = makeRequest("POST", "/");
  chunked.body = std::make_shared<FakeBody>(std::vector<std::string>{"abc"});
  // -1 means the length is unknown. This body has data, unlike the empty one in the "*" test, so
  // it is sent chunked and the length stays -1.
  chunked.contentLength = -1;
  const auto& out2 = forward(chunked);
  EXPECT_EQ(out2.contentLength, -1);
  EXPECT_THAT(out2.transferEncoding, ElementsAre("chunked"));
}

TEST_F(RequestRewrite, BodyClosedOnFailurePaths) {
  // The fake transport neither reads nor closes the body here, so the one close counted below is
  // not its doing. It records the request before failing, so forward() still returns normally.
  transport->failure = Error("dial tcp 127.0.0.1:9: connect: connection refused");
  auto r = makeRequest("POST", "/");
  auto body = std::make_shared<FakeBody>(std::vector<std::string>{"hello"});
  r.body = body;
  r.contentLength = 5;
  forward(r);
  EXPECT_EQ(body->closes, 1);

  // A programming fault (a status the answer writer refuses) still closes both bodies.
  transport = std::make_shared<FakeTransport>();
  auto upstreamBody = std::make_shared<FakeBody>(std::vector<std::string>{"x"});
  // The writer checks the range 100 to 999 before it looks for an earlier final status, so 99
  // throws even though the first request has already been answered on the same writer.
  transport->answer.status = 99;
  transport->answer.body = upstreamBody;
  auto r2 = makeRequest("POST", "/");
  auto body2 = std::make_shared<FakeBody>(std::vector<std::string>{"hello"});
  r2.body = body2;
  r2.contentLength = 5;
  EXPECT_THROW(forward(r2), std::logic_error);
  EXPECT_EQ(body2->closes, 1);
  EXPECT_EQ(upstreamBody->closes, 1);
}

TEST_F(RequestRewrite, OutgoingRequestFollowsClientCancellation) {
  auto r = makeRequest("GET", "/");
  const auto& out = forward(r);
  ASSERT_NE(out.cancel, nullptr);
  EXPECT_FALSE(out.cancel->fired());
  // The exchange is over by now, yet firing the client's signal must still show in the recorded
  // request.
  r.cancel->fire();
  EXPECT_TRUE(out.cancel->fired());
}

TEST_F(RequestRewrite, AnnouncedClientTrailersReachTheUpstreamServer) {
  auto r = makeRequest("POST", "/upload", {{"Trailer", "X-Sum"}});
  auto body = std::make_shared<FakeBody>(std::vector<std::string>{"abc", "def"});
  HeaderMap received;
  received.add("X-Sum", "42");
  received.add("X-Unannounced", "1");
  body->receivedTrailers = received;
  r.body = body;
  r.contentLength = -1;
  r.trailer = std::make_shared<HeaderMap>();
  // Announced names stand here with empty values until the body has been read. X-Unannounced has
  // no entry, so it is not passed on although it arrives with the body.
  r.trailer->add("X-Sum", "");
  // Trailer values exist only after the body's end. Without this the fake would not read the body,
  // and both `sentBody` and `trailerAfterBody` would stay empty.
  transport->readRequestBody = true;
  const auto& out = forward(r);
  EXPECT_FALSE(out.header.has("Trailer"));
  EXPECT_EQ(transport->sentBody, "abcdef");
  ASSERT_TRUE(transport->trailerAfterBody);
  EXPECT_THAT(*transport->trailerAfterBody->values("X-Sum"), ElementsAre("42"));
  EXPECT_FALSE(transport->trailerAfterBody->has("X-Unannounced"));
  EXPECT_EQ(body->closes, 1);
}

}  // namespace
}  // namespace quorvia
