// The upstream answer body, chunked above all (with trailers and the overhead limit), also with
// a declared length or running to the end of the connection, read from an in-memory connection.
//
// Input: the bytes that follow the answer head, then (taken from the end) the cut, the read
// sizes, the framing, the declared length, the reader's buffer size and whether trailer names
// were announced.
//
// Checks:
// - the same data, trailers, end and settling of the connection however the bytes arrive and
//   whatever the read sizes;
// - the body never takes a byte past its end: what is left on the connection is the input's tail;
// - a chunked body that decodes, encoded again and read the same way, gives the same data and
//   trailers.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzSupport.h"
#include "codec/chunked.h"
#include "http/headerLines.h"
#include "upstream/wire/answerBody.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

struct Params {
  BodyFraming framing;
  std::int64_t length;
  std::size_t bufferSize;
  bool announce;
};

struct Outcome {
  std::string data;
  std::string end;
  std::string trailers;  // as received
  std::string announced;
  std::string left;  // bytes still on the connection after the body
  bool complete = false;
  std::string text() const {
    // After a failure, how much was taken from the connection depends on the reads.
    return data + "\nend=" + end + "\ntrailers:\n" + trailers + "announced:\n" + announced +
           (complete ? "left=" + left : std::string());
  }
};

Outcome readBody(const std::vector<std::string>& pieces, const Params& p, ReadPlan plan) {
  Outcome out;
  asio::io_context io;
  auto fake = std::make_shared<PieceStream>(io.get_executor(), pieces);
  auto reader = std::make_shared<BufferedReader>(fake, p.bufferSize);

  AnswerHead head;
  head.answer.status = 200;
  head.framing = p.framing;
  head.bodyLength = p.length;
  if (p.announce) {
    head.answer.trailer = std::make_shared<HeaderMap>();
    head.answer.trailer->addRaw("X-Checksum", "");
    head.answer.trailer->addRaw("Expires", "");
  }
  std::vector<BodyEnd> ends;
  attachAnswerBody(head, reader, [&ends](BodyEnd e) { ends.push_back(e); }, false);
  BodyReader& body = *head.answer.body;
  auto drained = runToEnd(io, drainBody(body, plan));
  out.data = std::move(drained.data);
  out.end = std::move(drained.end);
  std::vector<char> buf(16);
  auto again = runToEnd(io, body.read(std::span<char>(buf.data(), buf.size())));
  if (again || again.error().text() != out.end) fail("a read after the end gave something else");
  if (ends.size() > 1) fail("the body settled its connection more than once");
  const bool hooked = p.framing != BodyFraming::None &&
                      !(p.framing == BodyFraming::Length && p.length == 0);
  if (hooked && ends.size() != 1) fail("the body ended without settling its connection");
  out.complete = ends.empty() || ends[0] == BodyEnd::Complete;
  if (out.complete != (out.end == "EOF")) fail("settled as complete, but the body did not end cleanly", out.end);
  if (const auto* tr = body.trailers()) out.trailers = mapText(*tr);
  if (head.answer.trailer) out.announced = mapText(*head.answer.trailer);

  out.left = reader->takeBuffered() + fake->rest();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint16_t>();
  const auto lengthBits = fdp.ConsumeIntegral<std::uint16_t>();
  const auto bits = fdp.ConsumeIntegral<std::uint8_t>();
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  Params p;
  const BodyFraming framings[] = {BodyFraming::Chunked, BodyFraming::Chunked, BodyFraming::Length,
                                  BodyFraming::UntilClose};
  p.framing = framings[bits & 3];
  p.length = lengthBits % 5000;
  p.bufferSize = (bits & 4) ? 4096 : 1 + (bits >> 3);
  p.announce = bits & 128;

  const Outcome cut = readBody(splitInput(input, cutSeed), p, ReadPlan(readSeed));
  const Outcome once = readBody(wholeInput(input), p, ReadPlan(0));
  expectSame("the body depends on how the bytes arrive", cut.text(), once.text());
  if (once.complete && p.framing == BodyFraming::Length &&
      once.left != input.substr(static_cast<std::size_t>(p.length))) {
    fail("the body took bytes past its end", input, once.left);
  }

  if (p.framing == BodyFraming::Chunked && once.complete) {
    // Encoded again: the trailers as received, in chunks of other sizes.
    asio::io_context io;
    HeaderMap trailers;
    {
      auto fake = std::make_shared<PieceStream>(io.get_executor(), wholeInput(input));
      auto reader = std::make_shared<BufferedReader>(fake);
      AnswerHead head;
      head.framing = BodyFraming::Chunked;
      attachAnswerBody(head, reader, nullptr, false);
      ReadPlan plan(0, 65536);
      (void)runToEnd(io, drainBody(*head.answer.body, plan));
      if (const auto* tr = head.answer.body->trailers()) trailers = *tr;
    }
    std::string lines;
    appendHeaderLines(lines, trailers);
    if (lines.size() + 2 >= ChunkedLimits{}.maxTrailer) return 0;
    std::string enc;
    Rng rng(cutSeed);
    std::string_view rest = once.data;
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), rng.upTo(rng.next() % 2 ? 3 : 3000));
      ChunkedEncoder::chunk(enc, std::span<const char>(rest.data(), n));
      rest.remove_prefix(n);
    }
    ChunkedEncoder::lastChunk(enc, &trailers);
    Params plain = p;
    plain.announce = false;
    const Outcome back = readBody(splitInput(enc, cutSeed), plain, ReadPlan(readSeed));
    if (!back.complete) fail("an encoded body does not read back", enc, back.text());
    expectSame("encode, decode: the data differ", once.data, back.data);
    expectSame("encode, decode: the trailers differ", mapText(trailers, true), back.trailers);
  }
  return 0;
}
