// The client's request head: the head scanner, the head parser and its checks, and the
// listener's request cycle with its head budget, over a socket pair.
//
// Input: the bytes a client sends, then (taken from the end) the cut, the handler's read sizes
// and the listener's head budget and read buffer size.
//
// Checks:
// - the scanner finds the same end of head however the bytes arrive;
// - a head that passes, written back as header lines and parsed again, gives the same request;
// - the listener serves the input alike whether it arrives in pieces or at once (unless the
//   head budget ran out, which counts bytes as they arrive).

#include <fuzzer/FuzzedDataProvider.h>

#include <variant>

#include "fuzzSupport.h"
#include "http/headerLines.h"
#include "listenerDriver.h"
#include "codec/requestHeadParser.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

// Where the scanner stops, fed piece by piece into one growing buffer.
std::string scanText(const std::vector<std::string>& pieces) {
  HeadScanner scanner;
  std::string buf;
  for (const auto& p : pieces) {
    buf += p;
    auto st = scanner.scan(buf);
    if (st == HeadScanner::State::Complete) return "complete " + std::to_string(scanner.headSize());
    if (st == HeadScanner::State::BadRequestLine) return "bad request line";
  }
  return "need more";
}

std::string headText(const RequestHead& r, bool withClose) {
  std::string t = r.method + " " + r.target + " " + r.proto + " " + std::to_string(r.protoMajor) +
                  "." + std::to_string(r.protoMinor) + " host=" + r.host +
                  " length=" + std::to_string(r.contentLength) + " chunked=" +
                  std::to_string(r.chunked) + " preface=" + std::to_string(r.preface) +
                  " keepalive10=" + std::to_string(r.wants10KeepAlive);
  if (withClose) t += " close=" + std::to_string(r.close);
  t += "\nurl=" + r.url.toString() + "\n" + mapText(r.header);
  if (r.trailer) t += "trailer:\n" + mapText(*r.trailer);
  return t;
}

// The parsed head written back out as a client would send it.
std::string writeHead(const RequestHead& r) {
  std::string h = r.method + " " + r.target + " " + r.proto + "\r\n";
  if (!r.preface) {
    // An absolute-form target names the host itself; then any valid Host field will do.
    h += "Host: " + (r.url.host.empty() ? r.host : std::string("h")) + "\r\n";
  }
  if (r.chunked) h += "Transfer-Encoding: chunked\r\n";
  if (r.trailer) {
    h += "Trailer: ";
    bool first = true;
    for (const auto& f : *r.trailer) {
      if (!first) h += ", ";
      first = false;
      h += f.name;
    }
    h += "\r\n";
  }
  appendHeaderLines(h, r.header);
  h += "\r\n";
  return h;
}

void roundTrip(std::string_view head) {
  auto first = parseRequestHead(head);
  auto* r1 = std::get_if<RequestHead>(&first);
  if (!r1) return;
  const std::string again = writeHead(*r1);
  auto second = parseRequestHead(again);
  auto* r2 = std::get_if<RequestHead>(&second);
  if (!r2) fail("a head that passed was refused once written back", head, again);
  // Both framings at once make the first head ask for a close; the written head has one.
  const bool withClose = !r1->chunked;
  expectSame("a head written back parses differently", headText(*r1, withClose),
             headText(*r2, withClose));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint16_t>();
  const auto budgetBits = fdp.ConsumeIntegral<std::uint16_t>();
  const auto limitBits = fdp.ConsumeIntegral<std::uint8_t>();
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  const auto pieces = splitInput(input, cutSeed);
  const std::string whole = scanText({input});
  expectSame("the head scanner depends on how the bytes arrive", scanText(pieces), whole);
  if (whole.starts_with("complete ")) {
    roundTrip(std::string_view(input).substr(0, std::stoul(whole.substr(9))));
  }

  // A small budget makes the 431 path reachable with short inputs.
  const std::size_t budget = (limitBits & 1) ? 1'048'576 + 4'096 : 1 + budgetBits % 3000;
  const std::size_t readBuffer = (limitBits & 2) ? 4096 : 1 + (limitBits >> 2);
  compareCuts(pieces, fuzzLimits(budget, readBuffer), readSeed);
  return 0;
}
