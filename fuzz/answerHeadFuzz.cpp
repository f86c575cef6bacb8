// The upstream answer head: interim answers, the status line, header lines, framing, under the
// head budget. First the incremental parser alone, fed the bytes in random cuts; then the same
// bytes read from an in-memory connection, and the body the head frames.
//
// Input: the bytes the upstream server sends, then (taken from the end) the cut, the read
// sizes, the request's method, the head budget and the reader's buffer size.
//
// Checks:
// - the parser gives the same heads, error and rest however the bytes are cut, never takes a
//   byte past a head, and takes every byte it is given while a head is incomplete;
// - reading from the connection gives the heads the parser gives;
// - the same answer (head, body, trailers, error) however the bytes arrive;
// - header lines parsed, written out and parsed again give the same fields.

#include <fuzzer/FuzzedDataProvider.h>

#include "codec/answerHeadParser.h"
#include "fuzzSupport.h"
#include "codec/fieldLines.h"
#include "http/headerLines.h"
#include "upstream/wire/answerBody.h"
#include "upstream/wire/answerHead.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "", "CONNECT", "PUT", "OPTIONS", "DELETE"};

struct Params {
  std::string method;
  std::int64_t budget;
  std::size_t bufferSize;
  bool gzipAsked;
};

std::string interimText(int code, const HeaderMap& h) {
  return "interim " + std::to_string(code) + "\n" + mapText(h);
}

std::string finalText(int status, const std::string& reason, bool reasonGiven, const std::string& proto,
                      int major, int minor, std::int64_t contentLength, BodyFraming framing,
                      std::int64_t bodyLength, bool close, const HeaderMap& header,
                      const HeaderMap* trailer) {
  std::string t = std::to_string(status) + " [" + reason + "] given=" + std::to_string(reasonGiven) + " " +
                  proto + " " + std::to_string(major) + "." + std::to_string(minor) +
                  " length=" + std::to_string(contentLength) +
                  " framing=" + std::to_string(static_cast<int>(framing)) +
                  " body=" + std::to_string(bodyLength) + " close=" + std::to_string(close) + "\n" +
                  mapText(header);
  if (trailer) t += "trailer:\n" + mapText(*trailer);
  return t;
}

std::string headText(const AnswerHead& h) {
  const Answer& a = h.answer;
  return finalText(a.status, a.reason, h.reasonGiven, a.proto, a.protoMajor, a.protoMinor, a.contentLength,
                   h.framing, h.bodyLength, h.close, a.header, a.trailer.get());
}

std::string headText(const ParsedAnswerHead& h) {
  if (h.kind == HeadKind::Interim) return interimText(h.status, h.header);
  return finalText(h.status, h.reason, h.reasonGiven, h.proto, h.protoMajor, h.protoMinor, h.contentLength,
                   h.framing, h.bodyLength, h.close, h.header, h.trailer.get());
}

struct Parsed {
  std::string heads;  // interim heads and the final one, or the error that ended them
  std::string rest;   // what follows the final head
};

// The parser fed the pieces the way a reader's buffer fills: what it did not take stays in
// front of the next piece.
Parsed parsePieces(const std::vector<std::string>& pieces, const Params& p) {
  AnswerHeadParser parser({.method = p.method, .maxHeadBytes = p.budget});
  Parsed out;
  std::string pending;
  std::size_t next = 0;
  for (std::size_t round = 0; round <= pieces.size(); ++round) {
    if (next == pieces.size()) {
      out.heads += "error: " + parser.endOfInput().text();
      return out;
    }
    pending += pieces[next++];
    // Every head takes at least one byte (checked below), so this ends.
    for (;;) {
      auto step = parser.parse(pending);
      if (!step) {
        out.heads += "error: " + step.error().text();
        return out;
      }
      if (step->consumed > pending.size()) fail("the parser took more than it was given");
      if (step->verdict == HeadVerdict::NeedMore) {
        if (step->consumed != pending.size()) fail("an incomplete head left bytes behind");
        pending.clear();
        break;
      }
      if (step->consumed == 0 || pending[step->consumed - 1] != '\n') {
        fail("a head did not end at a line end", pending);
      }
      pending.erase(0, step->consumed);
      const ParsedAnswerHead& h = parser.head();
      out.heads += headText(h);
      if (h.kind != HeadKind::Interim) {
        for (std::size_t i = next; i < pieces.size(); ++i) pending += pieces[i];
        out.rest = pending;
        return out;
      }
    }
  }
  fail("the parser did not finish");
}

struct Outcome {
  std::string heads;  // as parsePieces writes them
  std::string all;    // heads, body, trailers
};

Outcome readAnswer(const std::vector<std::string>& pieces, const Params& p, ReadPlan plan) {
  Outcome out;
  asio::io_context io;
  auto fake = std::make_shared<PieceStream>(io.get_executor(), pieces);
  auto reader = std::make_shared<BufferedReader>(fake, p.bufferSize);
  HeadReadOptions opt;
  opt.method = p.method;
  opt.limits.maxHeadBytes = p.budget;
  InterimCallback interim = [&out](int code, const HeaderMap& h) -> asio::awaitable<Result<void>> {
    out.heads += interimText(code, h);
    co_return Result<void>();
  };
  opt.interim = &interim;
  auto h = runToEnd(io, readAnswerHead(*reader, opt));
  if (!h) {
    out.heads += "error: " + h.error().text();
    out.all = out.heads;
    return out;
  }
  out.heads += headText(*h);
  out.all = out.heads;

  std::vector<BodyEnd> ends;
  attachAnswerBody(*h, reader, [&ends](BodyEnd e) { ends.push_back(e); }, p.gzipAsked);
  BodyReader& body = *h->answer.body;
  auto drained = runToEnd(io, drainBody(body, plan));
  out.all += "\nbody ended by " + drained.end + "\n";
  // A damaged gzip stream shows only at its check sum: how much came out before depends on reads,
  // and so does whether the coded body had reached its end (and settled the connection) by then.
  // For such a body the settling is counted after the close, which settles it in any case.
  const bool damagedGzip = h->answer.decoded && drained.end != "EOF";
  std::vector<char> buf(16);
  out.all += damagedGzip ? std::string("...") : drained.data;
  if (!damagedGzip) out.all += "\nends=" + std::to_string(ends.size()) + "\n";
  if (ends.size() > 1) fail("the body settled its connection more than once");
  // Whether the coded body got as far as its trailer before a damaged gzip stream showed
  // depends on the reads too: only an intact body's trailers are compared.
  if (const auto* tr = body.trailers(); tr && !damagedGzip) out.all += "trailers:\n" + mapText(*tr);
  if (h->answer.trailer && !damagedGzip) {
    out.all += "announced after:\n" + mapText(*h->answer.trailer);
  }
  (void)runToEnd(io, body.close());
  if (damagedGzip) out.all += "\nends after close=" + std::to_string(ends.size()) + "\n";
  if (ends.size() > 1) fail("the body settled its connection more than once");
  auto again = runToEnd(io, body.read(std::span<char>(buf.data(), buf.size())));
  if (again) fail("a closed body gave data");
  return out;
}

// The header lines of the first head in `input` (status line left out), if it is complete.
std::optional<std::vector<std::string_view>> fieldLines(std::string_view input) {
  std::vector<std::string_view> lines;
  bool first = true;
  while (!input.empty()) {
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = input.substr(0, nl);
    input.remove_prefix(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (l.empty()) return lines;
    lines.push_back(l);
  }
  return std::nullopt;
}

void fieldRoundTrip(std::string_view input) {
  auto lines = fieldLines(input);
  if (!lines) return;
  HeaderMap m1;
  if (!parseFieldLines(*lines, m1)) return;
  std::string written;
  appendHeaderLines(written, m1);
  std::vector<std::string_view> again;
  std::string_view rest = written;
  while (!rest.empty()) {
    auto nl = rest.find("\r\n");
    again.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 2);
  }
  HeaderMap m2;
  if (auto r = parseFieldLines(again, m2); !r) {
    fail("header lines written out do not parse", written, r.error().text());
  }
  expectSame("header lines parsed, written, parsed: the fields differ", mapText(m1, true),
             mapText(m2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto cutSeed = fdp.ConsumeIntegral<std::uint32_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint16_t>();
  const auto budgetBits = fdp.ConsumeIntegral<std::uint16_t>();
  const auto bits = fdp.ConsumeIntegral<std::uint8_t>();
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  Params p;
  p.method = kMethods[bits & 7];
  p.budget = (bits & 8) ? 10485760 : 1 + budgetBits % 3000;
  p.bufferSize = (bits & 16) ? 4096 : 1 + (budgetBits >> 10);
  p.gzipAsked = bits & 32;

  const std::vector<std::string> cut = splitInput(input, cutSeed);
  const Parsed whole = parsePieces(wholeInput(input), p);
  const Parsed pieces = parsePieces(cut, p);
  expectSame("the parser's heads depend on how the bytes are cut", whole.heads, pieces.heads);
  expectSame("the parser took a different part of the bytes", whole.rest, pieces.rest);

  const Outcome fromCut = readAnswer(cut, p, ReadPlan(readSeed));
  const Outcome once = readAnswer(wholeInput(input), p, ReadPlan(0));
  expectSame("reading from the connection and parsing disagree", whole.heads, once.heads);
  expectSame("the answer depends on how the bytes arrive", fromCut.all, once.all);
  fieldRoundTrip(input);
  return 0;
}
