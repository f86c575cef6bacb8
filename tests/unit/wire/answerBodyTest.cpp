#include "upstream/wire/answerBody.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include "fakeStream.h"
#include "upstream/wire/gzipBody.h"

namespace quorvia {
namespace {

using test::FakeStream;
using test::readAll;
using test::runCo;

std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One answer read from a scripted connection: head, then body attached.
struct Exchange {
  asio::io_context io;
  std::shared_ptr<FakeStream> fake;
  std::shared_ptr<BufferedReader> reader;
  AnswerHead head;
  std::vector<BodyEnd> ends;

  Exchange(std::vector<std::string> pieces, std::string method = "GET", bool gzipAsked = false,
           std::size_t bufferSize = 4096) {
    fake = std::make_shared<FakeStream>(io.get_executor());
    fake->script(std::move(pieces));
    reader = std::make_shared<BufferedReader>(fake, bufferSize);
    HeadReadOptions opt;
    opt.method = method;
    auto h = runCo(io, readAnswerHead(*reader, opt));
    EXPECT_TRUE(h) << h.error().text();
    if (!h) return;
    head = std::move(*h);
    attachAnswerBody(head, reader, [this](BodyEnd e) { ends.push_back(e); }, gzipAsked);
  }
  BodyReader& body() { return *head.answer.body; }
  std::pair<std::string, Error> drain(std::size_t step = 4096) { return runCo(io, readAll(body(), step)); }
  Result<std::size_t> readOnce(std::size_t n) {
    std::vector<char> buf(n);
    return runCo(io, body().read(std::span<char>(buf.data(), buf.size())));
  }
  void close() { (void)runCo(io, body().close()); }
};

TEST(AnswerBody, FramingsReadToTheirEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string data;
    std::string error;
    std::vector<BodyEnd> ends;
    std::string after;  // left on the connection for the next answer (clean ends only)
  } cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "loHTTP/1.1"}, "hello", "EOF",
       {BodyEnd::Complete}, "HTTP/1.1"},
      {"length, connection ends early", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"}, "hel",
       "unexpected EOF", {BodyEnd::Failed}, ""},
      {"until close", {"HTTP/1.1 200 OK\r\n\r\nab", "cd", "ef"}, "abcdef", "EOF", {BodyEnd::Complete}, ""},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n3;x\r\n w", "o\r\n0\r\n\r\nNEXT"},
       "hello wo", "EOF", {BodyEnd::Complete}, "NEXT"},
      {"chunked, broken", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX"}, "hello",
       "malformed chunked encoding", {BodyEnd::Failed}, ""},
      {"chunked, connection ends", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"}, "he",
       "unexpected EOF", {BodyEnd::Failed}, ""},
      {"chunked, trailer section ended by a bare LF",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\nNEXT"},
       "hello", "EOF", {BodyEnd::Complete}, "NEXT"},
      {"chunked, trailer line then a bare LF",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\n\nNEXT"},
       "hello", "EOF", {BodyEnd::Complete}, "NEXT"},
      {"chunked, CR left in a trailer value",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\r\r\n\r\n"},
       "hello", "malformed MIME header line: X-A: 1\r", {BodyEnd::Failed}, ""},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\nNEXT"}, "", "EOF", {}, "NEXT"},
      {"length 0", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT"}, "", "EOF", {}, "NEXT"},
  };
  for (auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      Exchange ex(c.pieces);
      auto [data, err] = ex.drain(step);
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(err.text(), c.error);
      EXPECT_EQ(ex.ends, c.ends);
      // Reading on repeats the end.
      auto again = ex.readOnce(16);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), c.error);
      // What follows a finished body belongs to the next answer; after a failure the
      // connection is closed and nothing is left to keep.
      if (c.error == "EOF") {
        EXPECT_EQ(ex.reader->takeBuffered(), c.after);
      }
    }
  }
}

TEST(AnswerBody, EndIsKnownWithTheLastBytes) {
  // The connection can go back to the pool as soon as the last bytes are handed out.
  Exchange length({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
  auto n = length.readOnce(100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(length.ends, std::vector<BodyEnd>{BodyEnd::Complete});

  Exchange chunked({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
  n = chunked.readOnce(100);
  ASSERT_TRUE(n);
  EXPECT_EQ(chunked.ends, std::vector<BodyEnd>{BodyEnd::Complete});
  EXPECT_EQ(chunked.fake->readCalls, 1);
}

TEST(AnswerBody, CloseBeforeAndAfterTheEnd) {
  Exchange early({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"});
  ASSERT_TRUE(early.readOnce(2));
  early.close();
  early.close();
  EXPECT_EQ(early.ends, std::vector<BodyEnd>{BodyEnd::ClosedEarly});
  auto r = early.readOnce(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: read on closed response body");

  Exchange done({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"});
  done.drain();
  done.close();
  EXPECT_EQ(done.ends, std::vector<BodyEnd>{BodyEnd::Complete});
  r = done.readOnce(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: read on closed response body");

  Exchange none({"HTTP/1.1 304 Not Modified\r\n\r\n"});
  none.close();
  r = none.readOnce(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: read on closed response body");
}

TEST(AnswerBody, ChunkedTrailersFillTheAnnouncedMap) {
  Exchange ex({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, X-Never\r\n\r\n"
               "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Sum: 2\r\nX-Extra: e\r\n\r\n"});
  auto trailer = ex.head.answer.trailer;
  ASSERT_TRUE(trailer);
  EXPECT_TRUE(trailer->has("X-Sum"));
  EXPECT_TRUE(trailer->has("X-Never"));
  EXPECT_EQ(ex.body().trailers(), nullptr);
  auto [data, err] = ex.drain();
  EXPECT_EQ(data, "abc");
  EXPECT_THAT(*trailer->values("X-Sum"), ::testing::ElementsAre("1", "2"));
  EXPECT_TRUE(trailer->has("X-Extra"));
  // Announced but never sent: still there, with only its empty placeholder.
  EXPECT_THAT(*trailer->values("X-Never"), ::testing::ElementsAre(""));
  EXPECT_EQ(trailer->size(), 3u);
  ASSERT_NE(ex.body().trailers(), nullptr);
  EXPECT_EQ(ex.body().trailers()->get("X-Extra"), "e");
}

TEST(AnswerBody, TransparentGzip) {
  const std::string text = "hello, gzip world";
  const std::string gz = gzip(text);
  const std::string len = std::to_string(gz.size());
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string method;
    bool asked;
    bool decoded;
    std::string data;
    std::string error;
  } cases[] = {
      {"single member", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + len + "\r\n\r\n" + gz},
       "GET", true, true, text, "EOF"},
      {"letter case, chunked", {"HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    fmt::format("{:x}\r\n", gz.size()) + gz + "\r\n0\r\n\r\n"},
       "GET", true, true, text, "EOF"},
      {"multi member", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzip("hello ") + gzip("world")},
       "GET", true, true, "hello world", "EOF"},
      {"not gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip"}, "GET", true,
       true, "", "gzip: incorrect header check"},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() - 4)}, "GET",
       true, true, text, "unexpected EOF"},
      {"empty", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"}, "GET", true, true, "", "EOF"},
      {"not asked", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + len + "\r\n\r\n" + gz},
       "GET", false, false, gz, "EOF"},
      {"other coding first", {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Encoding: gzip\r\n\r\nxyz"},
       "GET", true, false, "xyz", "EOF"},
      {"HEAD", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 30\r\n\r\n"}, "HEAD", true, false,
       "", "EOF"},
      {"declared length 0", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"}, "GET",
       true, false, "", "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex(c.pieces, c.method, c.asked);
    const Answer& a = ex.head.answer;
    EXPECT_EQ(a.decoded, c.decoded);
    EXPECT_EQ(a.header.has("Content-Encoding"), !c.decoded);
    if (c.decoded) {
      EXPECT_FALSE(a.header.has("Content-Length"));
      EXPECT_EQ(a.contentLength, -1);
    }
    auto [data, err] = ex.drain(5);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(err.text(), c.error);
  }
}

// zlib may hold what it has read of the body past the last input byte: small reads at the end
// must still get the bytes it decodes from there, and the error it finds there.
TEST(AnswerBody, GzipEndIsTheSameWhateverTheReadSize) {
  const std::string text(200'000, 'a');
  const std::string gz = gzip(text);
  // A gzip header, then deflate data whose last code points back before the start.
  const std::string badDistance("\x1f\x8b\x08\x00\x01\x2f\x00\x00\x2d\x48"
                                "\xca\x4f\xa9\x04\x4e\x00\x1f", 17);
  for (std::size_t step : {1, 7, 4096}) {
    SCOPED_TRACE(step);
    Exchange ok({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz}, "GET", true,
                gz.size() + 64);
    auto [data, err] = ok.drain(step);
    EXPECT_EQ(data.size(), text.size());
    EXPECT_EQ(data, text);
    EXPECT_EQ(err.text(), "EOF");
    Exchange bad({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + badDistance}, "GET",
                 true);
    EXPECT_EQ(bad.drain(step).second.text(), "gzip: invalid distance too far back");
  }
}

TEST(AnswerBody, GzipCloseReachesTheConnection) {
  Exchange ex({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n" + gzip("x")}, "GET", true);
  ex.close();
  EXPECT_EQ(ex.ends, std::vector<BodyEnd>{BodyEnd::ClosedEarly});
  auto r = ex.readOnce(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: read on closed response body");
}

}  // namespace
}  // namespace quorvia
