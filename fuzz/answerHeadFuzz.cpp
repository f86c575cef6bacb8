// The upstream answer head: interim answers, the status line, header lines, framing, under the
// head budget, read from an in-memory connection; then the body it frames.
//
// Input: the bytes the upstream server sends, then (taken from the end) the cut, the read
// sizes, the request's method, the head budget and the reader's buffer size.
//
// Checks:
// - the same answer (head, body, trailers, error) however the bytes arrive, unless the head
//   budget ran out (it counts bytes as they arrive);
// - reading the head from the connection and parsing the same head as text agree;
// - header lines parsed, written out and parsed again give the same fields.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzSupport.h"
#include "http/chunked.h"
#include "http/headerLines.h"
#include "upstream/wire/answerBody.h"
#include "upstream/wire/answerHead.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "", "CONNECT", "PUT", "OPTIONS", "DELETE"};

std::string headText(const AnswerHead& h) {
  const Answer& a = h.answer;
  std::string t = std::to_string(a.status) + " [" + a.reason + "] " + a.proto + " " +
                  std::to_string(a.protoMajor) + "." + std::to_string(a.protoMinor) +
                  " length=" + std::to_string(a.contentLength) +
                  " framing=" + std::to_string(static_cast<int>(h.framing)) +
                  " body=" + std::to_string(h.bodyLength) + " close=" + std::to_string(h.close) +
                  "\n" + mapText(a.header);
  if (a.trailer) t += "trailer:\n" + mapText(*a.trailer);
  return t;
}

struct Params {
  std::string method;
  std::int64_t budget;
  std::size_t bufferSize;
  bool gzipAsked;
};

struct Outcome {
  std::string head;  // the head, or the error that ended it
  std::string all;   // interim answers, head, body, trailers
  bool budgetHit = false;
  bool eofInHead = false;
  int interim = 0;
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
    out.all += "interim " + std::to_string(code) + "\n" + mapText(h);
    co_return Result<void>();
  };
  opt.interim = &interim;
  HeadReadStatus st;
  auto h = runToEnd(io, readAnswerHead(*reader, opt, &st));
  out.interim = st.interimCount;
  if (!h) {
    out.head = errorText(h.error());
    out.budgetHit = h.error().text().find("server response headers exceeded") != std::string::npos;
    out.eofInHead = h.error().is(ErrorKind::Eof) || h.error().is(ErrorKind::UnexpectedEof);
    out.all += out.head;
    return out;
  }
  out.head = headText(*h);
  out.all += out.head;
  if (reader->readLimit() != -1) fail("the head budget stayed on for the body");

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
  if (const auto* tr = body.trailers()) out.all += "trailers:\n" + mapText(*tr);
  if (h->answer.trailer) out.all += "announced after:\n" + mapText(*h->answer.trailer);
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

  const Outcome cut = readAnswer(splitInput(input, cutSeed), p, ReadPlan(readSeed));
  const Outcome once = readAnswer(wholeInput(input), p, ReadPlan(0));
  if (!cut.budgetHit && !once.budgetHit) {
    expectSame("the answer depends on how the bytes arrive", cut.all, once.all);
  }

  // With no interim answer and a complete head, the text parser sees the same head.
  if (once.interim == 0 && !once.budgetHit && !once.eofInHead) {
    auto parsed = parseAnswerHead(input, p.method.empty() ? "GET" : p.method);
    expectSame("reading and parsing the same head disagree", once.head,
               parsed ? headText(*parsed) : errorText(parsed.error()));
  }
  fieldRoundTrip(input);
  return 0;
}
