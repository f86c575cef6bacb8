// The client answer's framing: any request facts, status, handler fields and first block.
//
// Input: field lines ("Name: value", one per line), an empty line, the first block of body;
// then (taken from the end) the request's method and version, its close and keep-alive
// wishes, its body length, the status, the kind of block and what draining came to.
//
// Checks:
// - the head is a status line for the request's version, header lines that a parser takes
//   back (token names, values without line ends or surrounding blanks), and an empty line,
//   followed by the block's chunk-size line exactly when the body is chunked and the block
//   is not empty;
// - the body mode fits the request and status, and the fields the head carries fit the mode;
// - changing the handler's map after the snapshot changes nothing of the head;
// - the last chunk of a chunked body is "0", header lines and an empty line.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/answerFramer.h"
#include "fuzzSupport.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/statusText.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
constexpr int kStatuses[] = {200, 204, 304, 404, 205, 599, 999, 206};

class FixedClock : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::seconds(784111777)); }
};

struct Input {
  AnswerRequest req;
  int status = 200;
  BlockKind kind = BlockKind::Whole;
  RequestBodyState body = RequestBodyState::Ready;
  DrainOutcome drained = DrainOutcome::Clean;
  HeaderMap fields;
  std::string block;
};

void addLines(HeaderMap& h, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // A name that is no token goes in as written; such fields must never reach the wire.
    if (isToken(line.substr(0, colon))) {
      h.add(line.substr(0, colon), line.substr(colon + 1));
    } else {
      h.addRaw(line.substr(0, colon), line.substr(colon + 1));
    }
  }
}

struct Outcome {
  std::string head;
  FramedHead framed;
  RequestBodyNeed need = RequestBodyNeed::Nothing;
  std::string last;
};

Outcome frame(const Input& in, bool changeMapAfter) {
  Outcome out;
  AnswerFramer f(in.req);
  HeaderMap h = in.fields;
  f.takeSnapshot(in.status, h);
  if (changeMapAfter) {
    h.clear();
    h.set("Connection", "close");
    h.set("Content-Length", "1");
    h.set("Transfer-Encoding", "chunked");
  }
  std::span<const char> p(in.block.data(), in.block.size());
  out.need = f.planHead(p, in.kind, in.body);
  out.framed = f.finishHead(p, out.need == RequestBodyNeed::Drain ? in.drained : DrainOutcome::Clean,
                            FixedClock());
  out.head = std::string(out.framed.bytes);
  if (out.framed.mode == BodyMode::Chunked) f.appendLastChunk(out.last, h);
  return out;
}

// Header lines up to the empty line; returns what follows it, or fails.
std::string_view checkFieldLines(std::string_view s, const std::string& head,
                                 std::vector<std::string_view>& lines) {
  for (;;) {
    const auto end = s.find("\r\n");
    if (end == std::string_view::npos) fail("a header line without its line end", head);
    const std::string_view line = s.substr(0, end);
    s.remove_prefix(end + 2);
    if (line.empty()) return s;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      fail("a header line that does not parse", head, std::string(line));
    }
    const std::string_view value = line.substr(colon + 2);
    if (value.find_first_of("\r\n") != std::string_view::npos) fail("a line end in a value", head);
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t')) {
      fail("a value with surrounding blanks", head, std::string(line));
    }
    lines.push_back(line);
  }
}

bool hasName(const std::vector<std::string_view>& lines, std::string_view name) {
  for (auto l : lines) {
    if (l.substr(0, l.find(':')) == name) return true;
  }
  return false;
}

void checkHead(const Input& in, const Outcome& o) {
  const bool http11 = in.req.protoMinor >= 1;
  const std::string statusLine = std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  if (!o.head.starts_with(statusLine)) fail("a status line of the wrong version", o.head);
  std::string_view s = o.head;
  s.remove_prefix(s.find("\r\n") + 2);
  std::vector<std::string_view> lines;
  const std::string_view after = checkFieldLines(s, o.head, lines);

  const BodyMode mode = o.framed.mode;
  const bool none = in.req.method == std::string_view("HEAD") || !statusAllowsBody(in.status);
  if (none != (mode == BodyMode::None)) fail("a body mode that does not fit the request", o.head);
  if (mode == BodyMode::Chunked) {
    if (lines.empty() || lines.back() != "Transfer-Encoding: chunked") {
      fail("a chunked body that the head does not announce last", o.head);
    }
    if (hasName(lines, "Content-Length")) fail("a chunked body with a length", o.head);
    ChunkSizeRoom room;
    const std::string_view sizeLine = in.block.empty() ? "" : chunkSizeLine(in.block.size(), room);
    if (after != sizeLine) fail("the chunk-size line after the head is wrong", o.head);
    if (!o.last.starts_with("0\r\n")) fail("a last chunk that is not zero", o.last);
    std::vector<std::string_view> trailers;
    if (!checkFieldLines(std::string_view(o.last).substr(3), o.last, trailers).empty()) {
      fail("bytes after the trailer section", o.last);
    }
  } else if (!after.empty()) {
    fail("bytes after the head of an unchunked body", o.head);
  }
  if (mode == BodyMode::Length && !hasName(lines, "Content-Length")) {
    fail("a body framed by a length the head does not give", o.head);
  }
  if (mode == BodyMode::UntilClose && !o.framed.closeAfter) {
    fail("a body ended by closing on a connection that stays open", o.head);
  }
  if (o.framed.closeAfter && http11) {
    bool said = false;
    for (auto l : lines) {
      said = said || (l.starts_with("Connection: ") && valueHasToken(l.substr(12), "close"));
    }
    if (!said) fail("a 1.1 connection closed without saying so", o.head);
  }
  // A 1.0 client that asked for keep-alive gets it with a known length, whatever else it said.
  if (in.req.wantsClose && !in.req.wants10KeepAlive && !o.framed.closeAfter) {
    fail("the client's close was not kept", o.head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto bits = fdp.ConsumeIntegral<std::uint16_t>();
  const auto bodyLength = fdp.ConsumeIntegralInRange<std::int64_t>(-1, 1 << 20);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  Input in;
  in.req.method = kMethods[bits & 3];
  in.req.protoMinor = (bits & 4) ? 1 : 0;
  // As the listener sets them: a 1.0 client wants the connection closed unless it asked for
  // keep-alive.
  const bool closeToken = bits & 8;
  in.req.wants10KeepAlive = in.req.protoMinor == 0 && (bits & 16);
  in.req.wantsClose = closeToken || (in.req.protoMinor == 0 && !in.req.wants10KeepAlive);
  in.req.contentLength = bodyLength;
  in.status = kStatuses[(bits >> 5) & 7];
  in.kind = (bits & 256) ? BlockKind::Part : BlockKind::Whole;
  in.body = (bits & 512) ? RequestBodyState::AwaitingContinue : RequestBodyState::Ready;
  in.drained = static_cast<DrainOutcome>(((bits >> 10) & 3) % 3);
  const auto split = text.find("\n\n");
  addLines(in.fields, std::string_view(text).substr(0, split));
  if (split != std::string::npos) in.block = text.substr(split + 2);

  const Outcome kept = frame(in, false);
  checkHead(in, kept);
  const Outcome changed = frame(in, true);
  expectSame("a change to the map after the status reached the head", kept.head, changed.head);
  return 0;
}
