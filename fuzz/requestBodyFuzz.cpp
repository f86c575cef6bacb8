// A chunked request body with trailers: the chunked decoder on its own, and the listener's
// request body (over a socket pair) after a fixed chunked head.
//
// Input: the body bytes as the client sends them (what follows the body is the next request),
// then (taken from the end) the cut, the read sizes and which head goes before the body.
//
// Checks:
// - the decoder gives the same data, trailers, end and error however the bytes arrive and
//   however much data each call may return, and never takes a byte past the body's end;
// - a body that decodes, encoded again (in chunks of other sizes) and decoded, gives the same
//   data and trailers;
// - the listener serves the body alike whether it arrives in pieces or at once.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzSupport.h"
#include "codec/chunked.h"
#include "http/headerLines.h"
#include "listenerDriver.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

struct Decoded {
  std::string data;
  bool done = false;
  std::string end;  // error text, or how far the decoder went
  HeaderMap trailers;
  std::size_t consumed = 0;
  std::string text() const {
    // After a failure, how much input was taken depends on how it came.
    return data + "\n" + (done ? "done" : "not done") + " " + end +
           (done ? " consumed=" + std::to_string(consumed) : std::string()) + "\n" + mapText(trailers);
  }
};

// Decodes as the listener does: one growing input buffer, calls bounded by `maxData`, the end
// of the stream after the last piece.
Decoded decode(const std::vector<std::string>& pieces, ReadPlan plan, std::uint32_t seed = 0) {
  Decoded out;
  Rng rng(seed);
  bool lastZero = true;
  ChunkedDecoder dec;
  std::string in;
  std::size_t next = 0;
  while (!dec.done()) {
    if (in.empty()) {
      if (next == pieces.size()) {
        out.end = dec.eofError().text();
        return out;
      }
      in = pieces[next++];
      continue;
    }
    // Now and then a call that only steps over framing, as the listener makes after a read.
    lastZero = seed != 0 && !lastZero && rng.next() % 4 == 0;
    const std::size_t maxData = lastZero ? 0 : plan.next();
    auto r = dec.decode(std::span<const char>(in.data(), in.size()), maxData);
    if (!r) {
      out.end = r.error().text();
      auto again = dec.decode(std::span<const char>(in.data(), in.size()));
      if (again || again.error().text() != r.error().text()) fail("a failed decoder did not stay failed");
      return out;
    }
    if (r->consumed > in.size() || r->data.size() > maxData) fail("decoder returned bad counts");
    if (maxData > 0 && r->consumed == 0 && !dec.done()) fail("decoder made no progress");
    out.data.append(r->data.data(), r->data.size());
    out.consumed += r->consumed;
    in.erase(0, r->consumed);
  }
  out.done = true;
  out.end = dec.eofError().text();
  out.trailers = dec.trailers();
  return out;
}

void reencode(const Decoded& d, std::uint32_t seed) {
  std::string trailerLines;
  appendHeaderLines(trailerLines, d.trailers);
  // Written back, a trailer section can grow (a blank after each colon); one that no longer
  // fits the decoder's limit proves nothing.
  if (trailerLines.size() + 2 >= ChunkedLimits{}.maxTrailer) return;
  std::string enc;
  Rng rng(seed);
  std::string_view rest = d.data;
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), rng.upTo(rng.next() % 2 ? 3 : 2000));
    ChunkedEncoder::chunk(enc, std::span<const char>(rest.data(), n));
    rest.remove_prefix(n);
  }
  ChunkedEncoder::lastChunk(enc, &d.trailers);
  auto back = decode({enc}, ReadPlan(0));
  if (!back.done) fail("an encoded body does not decode", d.text(), back.text());
  if (back.consumed != enc.size()) fail("decoding an encoded body left bytes", enc);
  expectSame("encode, decode: the data differ", d.data, back.data);
  expectSame("encode, decode: the trailers differ", mapText(d.trailers, true), mapText(back.trailers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint16_t>();
  const auto headBits = fdp.ConsumeIntegral<std::uint8_t>();
  const std::string body = fdp.ConsumeRemainingBytesAsString();

  const auto pieces = splitInput(body, cutSeed);
  const Decoded once = decode({body}, ReadPlan(0, SIZE_MAX));
  const Decoded cut = decode(pieces, ReadPlan(readSeed), readSeed | 1u);
  expectSame("the chunked decoder depends on how the bytes arrive", cut.text(), once.text());
  if (once.done) reencode(once, cutSeed);

  std::string head = "POST /upload HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n";
  if (headBits & 1) head += "Trailer: X-Checksum, X-Other\r\n";
  if (headBits & 2) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  std::vector<std::string> stream = splitInput(head + body, cutSeed);
  compareCuts(stream, fuzzLimits(1'048'576 + 4'096, (headBits & 4) ? 4096 : 1 + (headBits >> 3)),
              readSeed);
  return 0;
}
