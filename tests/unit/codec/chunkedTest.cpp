/*
 * Exercises the chunked body decoder, from size lines and extensions to trailers and limits, and
 * the encoder that writes the same format. Several tests go through decodeAll, which feeds the
 * input in pieces, offers unconsumed bytes again and gathers the data, trailers and leftover bytes
 * or the error text. Others call decode by hand to cap the data per call, to step over data with
 * tookData, or to go on after an error. The decoder keeps its place in the body between calls, so
 * a caller has to drop exactly the consumed bytes before the next one.
 */
#include "codec/chunked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia {
namespace {

struct Decoded {
  std::string data;
  std::string error;  // "" when the body ended cleanly
  std::string rest;   // input left after the end of the body
  // Like rest, set only after a clean end. On an error both stay empty, while data keeps what came
  // out before it.
  HeaderMap trailers;
};

// Feeds `input` in pieces of `step` bytes, the way a reader with a small buffer would, and
// reports what came out. The end of input counts as the end of the connection.
Decoded decodeAll(const std::string& input, std::size_t step, ChunkedLimits limits = {}) {
  ChunkedDecoder dec(limits);
  Decoded d;
  std::string pending;
  std::size_t fed = 0;
  while (!dec.done()) {
    // Refill only once the last piece is used up. A call may consume part of a piece, and the
    // remainder is offered again as it stands, so the decoder has to get further without new
    // bytes.
    if (pending.empty()) {
      if (fed == input.size()) {
        // What a closed connection means depends on where the body stopped: "unexpected EOF" in a
        // size line or in data, the trailer message once the last chunk's size line is complete.
        d.error = dec.eofError().text();
        return d;
      }
      const std::size_t n = std::min(step, input.size() - fed);
      pending.append(input, fed, n);
      fed += n;
    }
    auto r = dec.decode(std::span<const char>(pending.data(), pending.size()));
    if (!r) {
      d.error = r.error().text();
      return d;
    }
    // Copied before the erase, which shifts the bytes in pending and would spoil a view into them.
    d.data.append(r->data.data(), r->data.size());
    pending.erase(0, r->consumed);
  }
  // The leftover can lie in two places: the unconsumed end of the last piece and the input not fed
  // yet.
  d.rest = pending + input.substr(fed);
  d.trailers = dec.trailers();
  return d;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChunkedDecoder, TableOfBodies) {
  // "800;" is 4 bytes, the filler 4089 and CRLF 2, so 4095 in all, which passes. One more filler
  // byte makes 4096, which is refused although the line has its end.
  const std::string longExt = "800;" + std::string(4095 - 6, 'e') + "\r\n";  // 4095 bytes
  const std::string tooLongExt = "800;" + std::string(4096 - 6, 'e') + "\r\n";
  // For a failing body, data holds the bytes handed out before the error. decodeAll takes nothing
  // from a failed call, so "5\r\nhelloX" fed whole must first return "hello" and fail only on a
  // later call.
  struct Case {
    std::string name, input, data, error;
  } cases[] = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
       "0123456789abcdefghijk", ""},
      {"extensions ignored", "5;name=\"v;x\"\r\nhello\r\n0;last\r\n\r\n", "hello", ""},
      {"trailing blanks before line end", "5 \t \r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"bare LF size lines", "5\nhello\r\n0\n\r\n", "hello", ""},
      {"empty size counts as zero", "\r\n\r\n", "", ""},
      {"sixteen digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"size line just under the limit", longExt + std::string(0x800, 'd') + "\r\n0\r\n\r\n",
       std::string(0x800, 'd'), ""},
      {"size line at the limit", tooLongExt, "", "header line too long"},
      {"size line without end", std::string(5000, '1'), "", "header line too long"},
      {"bad hex", "5x\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"blank before extension", "5 ;e\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"sign", "+5\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"seventeen digits", "00000000000000005\r\nhello\r\n", "", "http chunk length too large"},
      {"bad byte wins over length", "0000000000000000x\r\n", "", "invalid byte in chunk length"},
      {"data not followed by CRLF", "5\r\nhelloX\r\n0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"data followed by LF only", "5\r\nhello\n0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"EOF before anything", "", "", "unexpected EOF"},
      {"EOF in size line", "5", "", "unexpected EOF"},
      {"EOF in data", "5\r\nhel", "hel", "unexpected EOF"},
      {"EOF before data CRLF", "5\r\nhello", "hello", "unexpected EOF"},
      {"EOF after last chunk", "5\r\nhello\r\n0\r\n", "hello", "http: unexpected EOF reading trailer"},
      {"EOF inside trailer", "0\r\nX-A: 1\r\n", "", "http: unexpected EOF reading trailer"},
      {"one-byte chunks pass", repeat("1\r\na\r\n", 20000) + "0\r\n\r\n", std::string(20000, 'a'), ""},
      {"long extensions on small chunks", repeat("1;" + std::string(100, 'x') + "\r\na\r\n", 1000),
       std::string(186, 'a'), "chunked encoding contains too much non-data"},
      {"suspicious trailer", "0\r\nX-Long: " + std::string(5000, 'v') + "\r\n\r\n", "",
       "http: suspiciously long trailer after chunked body"},
      {"malformed trailer line", "0\r\nno colon here\r\n\r\n", "",
       "malformed MIME header line: no colon here"},
      // A line ended by LF alone is a line, the empty one that ends the trailer section too.
      {"trailer section ended by bare LF", "5\r\nhello\r\n0\r\n\n", "hello", ""},
      {"bare LF size line and end", "5\r\nhello\r\n0\n\n", "hello", ""},
      {"trailer line then bare LF", "0\r\nX-A: 1\r\n\n", "", ""},
      {"trailer lines ended by bare LF", "0\r\nX-A: 1\nX-B: 2\n\n", "", ""},
      {"trailer line ended by CR CR LF", "0\r\nX-A: 1\r\r\n\r\n", "",
       "malformed MIME header line: X-A: 1\r"},
      {"lone CR as trailer line", "0\r\n\r\r\n\r\n", "", "malformed MIME header line: \r"},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on where the input is cut: step 1 splits every CRLF, 7 cuts at
    // uneven places, and 4096 passes the short bodies whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      Decoded d = decodeAll(c.input, step);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(d.data, c.data);
    }
  }
}

TEST(ChunkedDecoder, TrailersAndWhatFollows) {
  // Field names match whatever their case, so "x-one" and "X-One" share one entry with values in
  // order of arrival. The folded line " b" joins "a" with a single blank, and the bytes after the
  // closing empty line stay unconsumed.
  Decoded d = decodeAll(
      "3\r\nabc\r\n0\r\nx-one: 1\r\nX-Two:  a  \r\n b\r\nX-One: 2\r\n\r\nHTTP/1.1 200 OK\r\n", 5);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.data, "abc");
  ASSERT_NE(d.trailers.values("X-One"), nullptr);
  EXPECT_THAT(*d.trailers.values("X-One"), ::testing::ElementsAre("1", "2"));
  EXPECT_EQ(d.trailers.get("X-Two"), "a b");
  EXPECT_EQ(d.rest, "HTTP/1.1 200 OK\r\n");

  Decoded plain = decodeAll("0\r\n\r\nNEXT", 1);
  EXPECT_EQ(plain.rest, "NEXT");
  EXPECT_TRUE(plain.trailers.empty());

  // Bare LF line ends: the body ends at the first empty line, not a byte later.
  for (std::size_t step : {std::size_t{1}, std::size_t{64}}) {
    // Step 64 hands over the whole input at once, so a search for CRLF CRLF alone would run past
    // "NEXT" to the later empty line.
    Decoded bare = decodeAll("0\r\n\nNEXT\r\n\r\n", step);
    EXPECT_EQ(bare.error, "");
    EXPECT_EQ(bare.rest, "NEXT\r\n\r\n");
    EXPECT_TRUE(bare.trailers.empty());
    Decoded withField = decodeAll("0\r\nX-A: 1\nX-B: 2\r\n\nNEXT\r\n\r\n", step);
    EXPECT_EQ(withField.error, "");
    EXPECT_EQ(withField.rest, "NEXT\r\n\r\n");
    EXPECT_EQ(withField.trailers.get("X-A"), "1");
    EXPECT_EQ(withField.trailers.get("X-B"), "2");
  }
}

TEST(ChunkedDecoder, TrailerLimitCountsTheClosingEmptyLine) {
  ChunkedLimits limits;
  // "X: " value CRLF CRLF of exactly maxTrailer bytes passes; one byte more does not.
  const std::string fits = "X: " + std::string(limits.maxTrailer - 7, 'v') + "\r\n\r\n";
  EXPECT_EQ(decodeAll("0\r\n" + fits, 64).error, "");
  // The added "X" only lengthens the field name to "XX", so the section stays well formed and
  // breaks nothing but the limit.
  EXPECT_EQ(decodeAll("0\r\nX" + fits, 64).error, "http: suspiciously long trailer after chunked body");
}

TEST(ChunkedDecoder, FramingOnlyStepStopsBeforeData) {
  ChunkedDecoder dec;
  std::string in = "3\r\nabc\r\n0\r\n\r\n";
  // The second argument caps the data returned, not the framing read: with 0 the call consumes the
  // size line "3\r\n" and stops in front of "abc".
  auto r = dec.decode(std::span<const char>(in.data(), in.size()), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consumed, 3u);
  EXPECT_TRUE(r->data.empty());
  in.erase(0, r->consumed);
  r = dec.decode(std::span<const char>(in.data(), in.size()), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->data.data(), r->data.size()), "ab");
  in.erase(0, r->consumed);
  r = dec.decode(std::span<const char>(in.data(), in.size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->data.data(), r->data.size()), "c");
  in.erase(0, r->consumed);
  // No data is left, so even a cap of 0 lets the decoder run through the remaining framing to the
  // end. From there a closed connection is a plain Eof, not an error in the body.
  r = dec.decode(std::span<const char>(in.data(), in.size()), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(dec.done());
  EXPECT_EQ(dec.eofError().kind(), ErrorKind::Eof);
}

// A reader that takes a chunk's data straight from its source, past the decoder, reports it
// with tookData(); the decoder then expects the chunk's CRLF and goes on as if it had decoded
// those bytes itself, framing checks and the end of the body included.
TEST(ChunkedDecoder, DataTakenPastTheDecoder) {
  struct Case {
    const char* name;
    std::string head;   // decoded first, up to the data
    std::size_t taken;  // then this many data bytes taken past it, in one or two steps
    std::string after;  // then decoded
    std::string data;   // what decode returned after the take
    std::string error;  // "" when the body ended cleanly
  };
  for (const Case& c : std::vector<Case>{
           {"whole chunk", "a\r\n", 10, "\r\n3\r\nxyz\r\n0\r\n\r\n", "xyz", ""},
           {"part of a chunk", "a\r\n", 4, "567890\r\n0\r\n\r\n", "567890", ""},
           {"missing CRLF after the chunk", "a\r\n", 10, "xy\r\n0\r\n\r\n", "", "malformed chunked encoding"},
       }) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder dec;
    auto first = dec.decode(std::span<const char>(c.head.data(), c.head.size()));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->consumed, c.head.size());
    EXPECT_EQ(dec.dataAhead(), 10u);
    // Two calls show that takes add up: 10 is reported as 5 and 5, leaving 0 ahead, and 4 as 2 and
    // 2, leaving 6.
    dec.tookData(c.taken / 2);
    dec.tookData(c.taken - c.taken / 2);
    EXPECT_EQ(dec.dataAhead(), 10u - c.taken);
    std::string data;
    std::string error;
    std::string in = c.after;
    // The end of the input is not turned into an error here, so a body cut short would show only
    // in the done() check below.
    while (!dec.done() && !in.empty()) {
      auto r = dec.decode(std::span<const char>(in.data(), in.size()));
      if (!r) {
        error = r.error().text();
        break;
      }
      data.append(r->data.data(), r->data.size());
      in.erase(0, r->consumed);
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(dec.done(), c.error.empty());
    EXPECT_EQ(dec.dataAhead(), 0u);
  }
}

TEST(ChunkedDecoder, StaysFailed) {
  ChunkedDecoder dec;
  std::string bad = "zz\r\n";
  EXPECT_FALSE(dec.decode(std::span<const char>(bad.data(), bad.size())));
  std::string good = "0\r\n\r\n";
  // A complete, valid body does not revive the decoder; it repeats the first error.
  auto r = dec.decode(std::span<const char>(good.data(), good.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid byte in chunk length");
}

TEST(ChunkedEncoder, Framing) {
  std::string out;
  ChunkedEncoder::chunk(out, std::span<const char>("hello", 5));
  // An empty span must write nothing, because a chunk of size zero would end the body early.
  ChunkedEncoder::chunk(out, std::span<const char>());
  std::string big(255, 'b');
  ChunkedEncoder::chunk(out, std::span<const char>(big.data(), big.size()));
  HeaderMap t;
  t.add("X-Sum", "abc");
  // CR and LF each become a blank, giving "1  2", so a value cannot start a line of its own. Added
  // second, this field is still written first, as trailers go out sorted by name.
  t.add("A-First", "1\r\n2");
  ChunkedEncoder::lastChunk(out, &t);
  EXPECT_EQ(out, "5\r\nhello\r\nff\r\n" + big + "\r\n0\r\nA-First: 1  2\r\nX-Sum: abc\r\n\r\n");

  // What the encoder writes, the decoder reads back.
  Decoded d = decodeAll(out, 3);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.data, "hello" + big);
  EXPECT_EQ(d.trailers.get("X-Sum"), "abc");
}

}  // namespace
}  // namespace quorvia
