#include "codec/requestSerializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {
namespace {

// The owner of what a RequestHeadParts views.
struct Req {
  std::string method;
  Url url;
  HeaderMap header;
  std::string host;
  bool hasBody = false;
  std::int64_t contentLength = 0;
  std::optional<HeaderMap> trailer;
  bool close = false;

  RequestHeadParts parts() const {
    return {.method = method,
            .url = url,
            .header = header,
            .host = host,
            .hasBody = hasBody,
            .contentLength = contentLength,
            .trailer = trailer ? &*trailer : nullptr,
            .close = close};
  }
};

Req makeReq(std::string method, std::string_view url, bool withAgent = true) {
  Req r;
  r.method = std::move(method);
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  if (withAgent) r.header.add("User-Agent", "ua");
  return r;
}

Req withBody(Req r, std::int64_t length) {
  r.hasBody = true;
  r.contentLength = length;
  return r;
}

TEST(RequestSerializer, HeadsByteForByte) {
  struct Case {
    std::string name;
    std::function<Req()> make;
    std::string expected;
    RequestBodyFraming framing = RequestBodyFraming::None;
    RequestHeadExtras extras = {};
  } cases[] = {
      {"GET, own headers sorted after the fixed lines",
       [] {
         auto r = makeReq("GET", "http://up.example:8080/a%20b/c?x=1&y", false);
         r.header.add("X-B", "2");
         r.header.add("User-Agent", "curl/8.0");
         r.header.add("Accept", "*/*");
         r.header.add("X-A", "1");
         return r;
       },
       "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: up.example:8080\r\nUser-Agent: curl/8.0\r\n"
       "Accept: */*\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"empty method and path", [] { return makeReq("", "http://up.example"); },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n"},
      {"POST without body announces length 0", [] { return makeReq("POST", "http://up.example/p"); },
       "POST /p HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 0\r\n\r\n"},
      {"PATCH with a body of length 0", [] { return withBody(makeReq("PATCH", "http://up.example/p"), 0); },
       "PATCH /p HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE without body", [] { return makeReq("DELETE", "http://up.example/p"); },
       "DELETE /p HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n"},
      {"a known length", [] { return withBody(makeReq("PUT", "http://up.example/u"), 5); },
       "PUT /u HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nContent-Length: 5\r\n\r\n",
       RequestBodyFraming::Length},
      {"an unknown length goes chunked", [] { return withBody(makeReq("POST", "http://up.example/up"), -1); },
       "POST /up HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nTransfer-Encoding: chunked\r\n\r\n",
       RequestBodyFraming::Chunked},
      {"CONNECT with an unknown length is never chunked",
       [] { return withBody(makeReq("CONNECT", "http://up.example/t"), -1); },
       "CONNECT /t HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\n\r\n", RequestBodyFraming::Unframed},
      {"two values, cleaned values, invalid names and own framing headers dropped",
       [] {
         auto r = makeReq("GET", "http://up.example/");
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
      {"User-Agent: default only without an entry", [] { return makeReq("GET", "http://up.example/", false); },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: quorvia-proxy/1.1\r\n\r\n"},
      {"User-Agent: an empty entry means none",
       [] {
         auto r = makeReq("GET", "http://up.example/", false);
         r.header.add("User-Agent", "");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\n\r\n"},
      {"User-Agent: first value, cleaned",
       [] {
         auto r = makeReq("GET", "http://up.example/", false);
         r.header.add("User-Agent", " a\r\nb ");
         r.header.add("User-Agent", "second");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: a  b\r\n\r\n"},
      {"Host: the request's own value wins, IDNA converted",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.host = "b\xc3\xbc" "cher.example:81";
         return r;
       },
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:81\r\nUser-Agent: ua\r\n\r\n"},
      {"Host: IPv6 zone removed",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.host = "[fe80::1%en0]:8080";
         return r;
       },
       "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: ua\r\n\r\n"},
      {"Host: a forbidden byte empties it",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.host = "evil.example/x y";
         return r;
       },
       "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: ua\r\n\r\n"},
      {"close flag adds Connection: close once",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.close = true;
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nConnection: close\r\n\r\n"},
      {"close flag with the token already there",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.close = true;
         r.header.add("Connection", "keep-alive, Close");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nConnection: keep-alive, Close\r\n\r\n"},
      {"Trailer line sorted and joined",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.trailer.emplace();
         r.trailer->add("x-checksum", "");
         r.trailer->add("A-Trail", "");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nTrailer: A-Trail,X-Checksum\r\n\r\n"},
      {"extra headers come last, sorted",
       [] {
         auto r = makeReq("GET", "http://up.example/");
         r.header.add("Zzz", "own");
         return r;
       },
       "GET / HTTP/1.1\r\nHost: up.example\r\nUser-Agent: ua\r\nZzz: own\r\n"
       "Accept-Encoding: gzip\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
       RequestBodyFraming::None, {.acceptEncoding = "gzip", .proxyAuthorization = "Basic dTpw"}},
      {"absolute form",
       [] {
         auto r = makeReq("GET", "http://up.example/p?q=1");
         r.host = "client.example:8080";
         return r;
       },
       "GET http://client.example:8080/p?q=1 HTTP/1.1\r\nHost: client.example:8080\r\nUser-Agent: ua\r\n\r\n",
       RequestBodyFraming::None, {.form = TargetForm::Absolute}},
      {"the tunnel request to an upstream proxy",
       [] {
         Req r;
         r.method = "CONNECT";
         r.url.host = "secure.example:443";
         r.host = "secure.example:443";
         return r;
       },
       "CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n"
       "User-Agent: quorvia-proxy/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
       RequestBodyFraming::None, {.proxyAuthorization = "Basic dTpw"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Req req = c.make();
    std::string out = "before|";
    auto framing = serializeRequestHead(out, req.parts(), c.extras);
    ASSERT_TRUE(framing) << framing.error().text();
    EXPECT_EQ(*framing, c.framing);
    EXPECT_EQ(out, "before|" + c.expected);
  }
}

TEST(RequestSerializer, RefusalsLeaveTheOutputAlone) {
  auto ctl = makeReq("GET", "http://up.example/p");
  ctl.url.rawQuery = "a\x01" "b";
  auto del = makeReq("GET", "http://up.example/p");
  del.url.rawQuery = "a\x7f";
  auto badTrailer = withBody(makeReq("POST", "http://up.example/p"), -1);
  badTrailer.trailer.emplace();
  badTrailer.trailer->add("content-length", "");
  auto badHost = makeReq("GET", "http://up.example/p");
  badHost.host = "bad host";
  struct Case {
    const Req* req;
    TargetForm form;
    std::string error;
  } cases[] = {
      {&ctl, TargetForm::Origin, "invalid control character in request target"},
      {&del, TargetForm::Origin, "invalid control character in request target"},
      {&badTrailer, TargetForm::Origin, "invalid Trailer key \"Content-Length\""},
      {&badHost, TargetForm::Absolute, "http: invalid Host header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string out = "kept";
    auto r = serializeRequestHead(out, c.req->parts(), {.form = c.form});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

// What a body turns into on the wire, piece by piece, and how it ends.
std::string frameAll(RequestBodyFramer& f, const std::vector<std::string>& pieces, std::vector<bool>* flushes = nullptr) {
  std::string wire;
  for (const auto& p : pieces) {
    const auto framed = f.frame(std::span<const char>(p.data(), p.size()));
    wire.append(framed.before).append(framed.data.data(), framed.data.size()).append(framed.after);
    if (flushes) flushes->push_back(framed.flush);
  }
  return wire;
}

TEST(RequestSerializer, BodyFraming) {
  {
    RequestBodyFramer f(RequestBodyFraming::Length, 5);
    EXPECT_EQ(f.nextRead(32768), 5u);
    std::vector<bool> flushes;
    EXPECT_EQ(frameAll(f, {"hel"}, &flushes), "hel");
    EXPECT_EQ(f.nextRead(32768), 2u);
    EXPECT_EQ(frameAll(f, {"lo"}, &flushes), "lo");
    EXPECT_EQ(flushes, (std::vector<bool>{false, false}));  // buffered like any write
    EXPECT_EQ(f.nextRead(32768), 32768u);  // on to the end, to see whether there is more
    std::string out;
    EXPECT_TRUE(f.finish(out, nullptr, nullptr));
    EXPECT_EQ(out, "");
  }
  struct LengthCase {
    std::int64_t declared;
    std::vector<std::string> pieces;
    std::string wire;
    std::string error;
  } lengthCases[] = {
      {5, {"abc"}, "abc", "http: ContentLength=5 with Body length 3"},
      {2, {"ab", "cd", "ef"}, "ab", "http: ContentLength=2 with Body length 6"},
  };
  for (auto& c : lengthCases) {
    RequestBodyFramer f(RequestBodyFraming::Length, c.declared);
    EXPECT_EQ(frameAll(f, c.pieces), c.wire);
    std::string out;
    auto r = f.finish(out, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  {
    RequestBodyFramer f(RequestBodyFraming::Chunked, -1);
    EXPECT_EQ(f.nextRead(32768), 32768u);
    std::vector<bool> flushes;
    EXPECT_EQ(frameAll(f, {"abc", "", std::string(32768, 'z'), "0123456789abcdefg"}, &flushes),
              "3\r\nabc\r\n8000\r\n" + std::string(32768, 'z') + "\r\n11\r\n0123456789abcdefg\r\n");
    EXPECT_TRUE(flushes[0]);  // each chunk goes out as it arrives
    std::string out;
    EXPECT_TRUE(f.finish(out, nullptr, nullptr));
    EXPECT_EQ(out, "0\r\n\r\n");
  }
  {
    RequestBodyFramer f(RequestBodyFraming::Unframed, -1);
    std::vector<bool> flushes;
    EXPECT_EQ(frameAll(f, {"raw", "bytes"}, &flushes), "rawbytes");
    EXPECT_EQ(flushes, (std::vector<bool>{true, true}));
    std::string out;
    EXPECT_TRUE(f.finish(out, nullptr, nullptr));
    EXPECT_EQ(out, "");
  }
}

TEST(RequestSerializer, LastChunkTrailers) {
  HeaderMap announced;
  announced.add("X-Own", "42");         // the request's map holds the value: it wins
  announced.add("X-Late", "");          // only the client's body brought it
  announced.add("X-Missing", "");       // never sent by anyone: left out
  HeaderMap received;
  received.add("X-Own", "ignored");
  received.add("X-Late", "v");
  received.add("X-Unannounced", "u");  // not announced: not passed on
  std::string out;
  appendLastChunk(out, &announced, &received);
  EXPECT_EQ(out, "0\r\nX-Late: v\r\nX-Own: 42\r\n\r\n");

  out.clear();
  appendLastChunk(out, nullptr, &received);
  EXPECT_EQ(out, "0\r\n\r\n");
}

}  // namespace
}  // namespace quorvia
