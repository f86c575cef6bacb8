// The transport's own gzip decoding of an answer body (members that follow each other decode
// as one stream), behind the framing of the answer, from an in-memory connection.
//
// Input: either the coded body itself, or data that the target compresses first into one or
// more members; then (taken from the end) the cut, the read sizes and the mode.
//
// Checks:
// - the same decoded bytes and end however the coded bytes arrive and whatever the read sizes;
// - the decoder agrees with zlib driven directly over the whole input (success and bytes);
// - data compressed into members and decoded gives the data back.

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include "fuzzSupport.h"
#include "codec/chunked.h"
#include "upstream/wire/answerBody.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

struct Outcome {
  std::string data;
  std::string end;
  bool ok() const { return end == "EOF"; }
  std::string text() const { return data + "\nend=" + end; }
};

Outcome decodeBody(const std::vector<std::string>& pieces, ReadPlan plan, bool chunkedFraming) {
  Outcome out;
  asio::io_context io;
  std::vector<std::string> wire = pieces;
  if (chunkedFraming) {
    // The same coded bytes inside a chunked body, a chunk per piece.
    wire.clear();
    for (const auto& p : pieces) {
      if (p.empty()) continue;
      std::string c;
      ChunkedEncoder::chunk(c, std::span<const char>(p.data(), p.size()));
      wire.push_back(c);
    }
    wire.push_back("0\r\n\r\n");
  }
  auto fake = std::make_shared<PieceStream>(io.get_executor(), wire);
  auto reader = std::make_shared<BufferedReader>(fake);
  AnswerHead head;
  head.answer.status = 200;
  head.answer.header.set("Content-Encoding", "gzip");
  head.framing = chunkedFraming ? BodyFraming::Chunked : BodyFraming::UntilClose;
  attachAnswerBody(head, reader, nullptr, true);
  if (!head.answer.decoded || head.answer.header.has("Content-Encoding")) {
    fail("a gzip answer to a request that asked for gzip was not decoded");
  }
  auto drained = runToEnd(io, drainBody(*head.answer.body, plan));
  out.data = std::move(drained.data);
  out.end = std::move(drained.end);
  if (out.end == "cap") {
    out.data.clear();
    out.end = "long";
  }
  return out;
}

// zlib over the whole input: members one after another, nothing else in between or after.
struct Reference {
  std::string data;
  bool ok = false;
};

Reference inflateAll(std::string_view in) {
  Reference ref;
  if (in.empty()) {
    ref.ok = true;
    return ref;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) fail("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char out[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    ref.data.append(out, sizeof out - zs.avail_out);
    if (ref.data.size() > (2u << 20)) break;
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        ref.ok = true;
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short
    if (ret != Z_OK) break;
  }
  inflateEnd(&zs);
  return ref;
}

std::string gzipMember(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint16_t>();
  const auto bits = fdp.ConsumeIntegral<std::uint8_t>();
  const std::string input = fdp.ConsumeRemainingBytesAsString();
  const bool chunked = bits & 2;

  if (bits & 1) {
    // The input is data: compressed into up to three members, it must come back whole.
    Rng rng(cutSeed);
    std::string coded;
    std::string_view rest = input;
    const int members = 1 + (bits >> 2) % 3;
    for (int i = 0; i < members; ++i) {
      const std::size_t n = i + 1 == members ? rest.size() : std::min(rest.size(), rng.next() % (rest.size() + 1));
      coded += gzipMember(rest.substr(0, n), static_cast<int>(rng.next() % 10));
      rest.remove_prefix(n);
    }
    const Outcome back = decodeBody(splitInput(coded, cutSeed), ReadPlan(readSeed), chunked);
    if (!back.ok()) fail("compressed data does not decode", back.end);
    expectSame("compress, decode: the data differ", input, back.data);
    return 0;
  }

  const Outcome cut = decodeBody(splitInput(input, cutSeed), ReadPlan(readSeed), chunked);
  const Outcome once = decodeBody(wholeInput(input), ReadPlan(0), chunked);
  if (cut.ok() || once.ok()) {
    expectSame("the decoded body depends on how the bytes arrive", cut.text(), once.text());
  } else {
    // A damaged stream shows only at its check sum: how much came out before depends on reads.
    expectSame("the decoder fails differently depending on how the bytes arrive", cut.end, once.end);
    const std::size_t n = std::min(cut.data.size(), once.data.size());
    expectSame("the bytes before a failure differ", cut.data.substr(0, n), once.data.substr(0, n));
  }
  if (once.end == "long") return 0;
  const Reference ref = inflateAll(input);
  if (ref.ok != once.ok()) {
    fail("the decoder and zlib disagree on whether the body is valid", once.text(),
         ref.ok ? "zlib: valid" : "zlib: invalid");
  }
  if (ref.ok) expectSame("the decoder and zlib decode differently", once.data, ref.data);
  return 0;
}
