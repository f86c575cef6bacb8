// The client answer's framing without a connection: request, status, fields and first block
// in; head bytes, body mode and the close decision out.
#include "codec/answerFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvia {
namespace {

// Always gives the same instant, so the Date field of a framed head can be compared as plain text.
class FixedClock : public Clock {
 public:
  // 784111777 seconds after the Unix epoch is Sunday 6 November 1994, 08:49:37 GMT. kDate spells
  // out the same instant, so the two must change together or the rows that expect an added Date
  // fail.
  TimePoint now() const override { return TimePoint(std::chrono::seconds(784111777)); }
};
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// "{D}" stands for the fixed date.
std::string D(std::string s) {
  // Each search starts again at the front of the string. That ends because kDate itself holds no
  // "{D}". The text came in by value, so the table row it was taken from keeps its placeholders.
  for (auto p = s.find("{D}"); p != std::string::npos; p = s.find("{D}")) s.replace(p, 3, kDate);
  return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the map a handler would hand over, in the order the fields are listed. A list of pairs
// lets a name come twice, as "x-b" does in one row, where both values must reach the head.
HeaderMap mapOf(const Fields& fields) {
  HeaderMap h;
  for (const auto& [n, v] : fields) {
    // Names with a blank and "Trailer:" entries go in through addRaw, everything else through add.
    // This is how a row can hold "Bad Name", which the head must leave out, or "Trailer:X-Late",
    // which must turn the answer chunked.
    if (n.find(' ') != std::string::npos || n.starts_with("Trailer:")) {
      h.addRaw(n, v);
    } else {
      h.add(n, v);
    }
  }
  return h;
}

// The values are positional: method, major and minor version, the client's wish to close, its
// HTTP/1.0 keep-alive, and the length of the request body. The two flags are easy to swap, and
// close11 and keepAlive10 differ in just which of them is set.
AnswerRequest get11() { return AnswerRequest{"GET", 1, 1, false, false, 0}; }
AnswerRequest get10() { return AnswerRequest{"GET", 1, 0, false, false, 0}; }
AnswerRequest keepAlive10() { return AnswerRequest{"GET", 1, 0, false, true, 0}; }
AnswerRequest head11() { return AnswerRequest{"HEAD", 1, 1, false, false, 0}; }
AnswerRequest close11() { return AnswerRequest{"GET", 1, 1, true, false, 0}; }
// A bodyLength of -1 stands for a request body whose length is not known beforehand, as with a
// chunked one. The framer must ask for a drain in that case as it does for a known length of 10.
AnswerRequest post11(std::int64_t bodyLength) {
  return AnswerRequest{"POST", 1, 1, false, false, bodyLength};
}

// One case of the table. The defaults describe the plain answer: status 200, the whole body in the
// first block, a request body that is ready, a connection that stays open. A row therefore names
// just what differs from that. Designated initializers must follow the order of declaration, so
// moving a field here can stop the rows from compiling.
struct Row {
  const char* name = "";
  AnswerRequest req = {};
  int status = 200;
  Fields fields = {};
  std::string block = {};  // the first block the head goes out with
  BlockKind kind = BlockKind::Whole;
  RequestBodyState body = RequestBodyState::Ready;
  // Reaches the framer just when planHead asks for a drain. In a row that expects no drain,
  // setting it has no effect on the head.
  DrainOutcome drained = DrainOutcome::Clean;  // what the drain came to, when asked for
  // Expected:
  std::string head = {};
  BodyMode mode = BodyMode::Length;
  bool close = false;
  RequestBodyNeed need = RequestBodyNeed::Nothing;
};

// What a run through the framer gave, with the texts held as strings of their own so that a test
// can look at them after the header map is gone.
struct Framed {
  std::string head;
  BodyMode mode;
  bool close;
  RequestBodyNeed need;
  std::optional<std::string> invalidLength;
  std::optional<LengthConflict> conflict;
};

// Takes a framer through its three steps in the order they depend on each other: takeSnapshot
// reads the fields, planHead says what must happen to the request body, finishHead writes the
// head. The framer comes from the caller, so a test can ask for a close before the steps and query
// the framer after them.
Framed frame(AnswerFramer& f, int status, const Fields& fields, const std::string& block,
             BlockKind kind, RequestBodyState body, DrainOutcome drained) {
  Framed out;
  {
    // The map goes before the head does, as a handler's map may be replaced.
    HeaderMap h = mapOf(fields);
    // The rejected length is copied into a string while h still exists, so the result does not
    // depend on the map's lifetime. An empty optional means that the length was valid or absent.
    if (auto bad = f.takeSnapshot(status, h)) out.invalidLength = std::string(*bad);
  }
  std::span<const char> p(block.data(), block.size());
  // No request body is read here. The framer just states its need, and the outcome given by the
  // row takes the place of a real drain in the next call.
  out.need = f.planHead(p, kind, body);
  // Without a requested drain there is no outcome to report, so Clean is passed whatever the row
  // says. The block handed over is the same one planHead saw.
  FramedHead head = f.finishHead(
      p, out.need == RequestBodyNeed::Drain ? drained : DrainOutcome::Clean, FixedClock());
  out.head = std::string(head.bytes);
  out.mode = head.mode;
  out.close = head.closeAfter;
  out.conflict = head.conflict;
  // The framer's accessors must agree with the head it returned, since code that writes the body
  // later may ask the framer and not the head. Checking it here covers every test that goes
  // through this helper.
  EXPECT_EQ(f.mode(), head.mode);
  EXPECT_EQ(f.closeAfter(), head.closeAfter);
  return out;
}

// 2048 bytes are 800 in hexadecimal, which is where the "800" size line in the chunked row comes
// from. The string must stay above kRows: objects in one source file are initialized in order of
// definition, and the rows copy it.
const std::string kBig(2048, 'a');

// The heads are compared byte for byte, so the order of fields matters. The handler's fields come
// first, sorted by name. Added ones follow as Date, Content-Length, Content-Type,
// Transfer-Encoding, Connection, with those left out that do not apply. A Connection value that
// the framer replaces therefore moves from the front to the end, as in the row where the client's
// close overrides keep-alive. For a chunked answer with a first block, the size line of that block
// follows the blank line: "hello" gives "5".
const std::vector<Row> kRows = {
    {.name = "short answer: a length and a sniffed type",
     .req = get11(), .block = "hello",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
    {.name = "no body at all: a zero length",
     .req = get11(), .status = 599,
     .head = "HTTP/1.1 599 status code 599\r\nDate: {D}\r\nContent-Length: 0\r\n\r\n"},
    {.name = "long answer to 1.1: chunked, the first chunk's size line with the head",
     .req = get11(), .block = kBig, .kind = BlockKind::Part,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Transfer-Encoding: chunked\r\n\r\n800\r\n",
     .mode = BodyMode::Chunked},
    {.name = "flushed before any body: chunked, no size line yet",
     .req = get11(), .kind = BlockKind::Part,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nTransfer-Encoding: chunked\r\n\r\n",
     .mode = BodyMode::Chunked},
    {.name = "long answer to 1.0: ended by closing, no Connection field",
     .req = get10(), .block = kBig, .kind = BlockKind::Part,
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     .mode = BodyMode::UntilClose, .close = true},
    {.name = "short answer to 1.0 without keep-alive: closes",
     .req = get10(), .block = "hi",
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n",
     .close = true},
    {.name = "1.0 keep-alive with a known length: kept, and said so",
     .req = keepAlive10(), .block = "hello",
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"},
    {.name = "1.0 keep-alive, length unknown: closes, nothing said",
     .req = keepAlive10(), .block = kBig, .kind = BlockKind::Part,
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     .mode = BodyMode::UntilClose, .close = true},
    {.name = "1.0 keep-alive, the handler's length and keep-alive stay",
     .req = keepAlive10(), .fields = {{"Content-Length", "2"}, {"Connection", "keep-alive"}},
     .block = "hi", .kind = BlockKind::Part,
     .head = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nDate: {D}\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
    {.name = "HEAD keeps the handler's length and has no body",
     .req = head11(), .fields = {{"Content-Length", "100"}},
     .head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: {D}\r\n\r\n",
     .mode = BodyMode::None},
    {.name = "HEAD without a length gets none",
     .req = head11(),
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\n\r\n", .mode = BodyMode::None},
    {.name = "1.0 keep-alive HEAD: kept",
     .req = AnswerRequest{"HEAD", 1, 0, false, true, 0},
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nConnection: keep-alive\r\n\r\n",
     .mode = BodyMode::None},
    {.name = "204 loses a chunked coding and a length",
     .req = get11(), .status = 204,
     .fields = {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
     .head = "HTTP/1.1 204 No Content\r\nDate: {D}\r\n\r\n", .mode = BodyMode::None},
    {.name = "304 loses type and length, keeps the rest",
     .req = get11(), .status = 304,
     .fields = {{"Content-Type", "text/css"}, {"Content-Length", "42"}, {"Etag", "\"v1\""}},
     .head = "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: {D}\r\n\r\n",
     .mode = BodyMode::None},
    {.name = "the handler's length: body unchanged, no sniffing of a typed body",
     .req = get11(), .fields = {{"Content-Length", "4"}, {"Content-Type", "image/png"}},
     .block = "\x89PNG", .kind = BlockKind::Part,
     .head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: image/png\r\n"
             "Date: {D}\r\n\r\n"},
    {.name = "invalid length to 1.1: left out, chunked",
     .req = get11(), .fields = {{"Content-Length", "abc"}}, .block = "hi",
     .kind = BlockKind::Part,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n",
     .mode = BodyMode::Chunked},
    {.name = "invalid length to 1.0: left out, ended by closing",
     .req = get10(), .fields = {{"Content-Length", "-1"}}, .block = "hi",
     .kind = BlockKind::Part,
     .head = "HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     .mode = BodyMode::UntilClose, .close = true},
    {.name = "invalid length, handler done: the automatic length takes its place",
     .req = get11(), .fields = {{"Content-Length", "1x"}}, .block = "hi",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
    {.name = "a length and a chunked coding: the length goes",
     .req = get11(), .fields = {{"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}},
     .block = "hi",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n",
     .mode = BodyMode::Chunked},
    {.name = "identity coding: unframed, closed after",
     .req = get11(), .fields = {{"Transfer-Encoding", "identity"}}, .block = "data: 1\n\n",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nConnection: close\r\n\r\n",
     .mode = BodyMode::UntilClose, .close = true},
    {.name = "another coding stays, and the body is chunked on top",
     .req = get11(), .fields = {{"Transfer-Encoding", "gzip"}}, .block = "x",
     .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: {D}\r\n"
             "Transfer-Encoding: chunked\r\n\r\n1\r\n",
     .mode = BodyMode::Chunked},
    {.name = "the handler's Connection: close is kept as it is",
     .req = get11(), .fields = {{"Connection", "close"}}, .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n",
     .close = true},
    {.name = "a close token among others also counts as said",
     .req = close11(), .fields = {{"Connection", "Upgrade, close"}}, .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nConnection: Upgrade, close\r\nDate: {D}\r\n"
             "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     .close = true},
    {.name = "the client's close: the handler's keep-alive is replaced",
     .req = close11(), .fields = {{"Connection", "keep-alive"}}, .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     .close = true},
    {.name = "declared trailers: chunked even when done, the Trailer field stays",
     .req = get11(), .fields = {{"Trailer", "X-Sum"}}, .block = "hello",
     .head = "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nDate: {D}\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\n",
     .mode = BodyMode::Chunked},
    {.name = "a \"Trailer:\" entry means trailers too, and stays out of the head",
     .req = get11(), .fields = {{"Trailer:X-Late", "7"}}, .block = "hi",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Transfer-Encoding: chunked\r\n\r\n2\r\n",
     .mode = BodyMode::Chunked},
    {.name = "sniffed: html after blanks; a coded body gets no type",
     .req = get11(), .fields = {{"Content-Encoding", "gzip"}}, .block = "  <html>",
     .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: {D}\r\nContent-Length: 8\r\n\r\n"},
    {.name = "sniffed: pdf",
     .req = get11(), .block = "%PDF-1.7 x",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 10\r\nContent-Type: application/pdf\r\n\r\n"},
    {.name = "the handler's Date is kept, none added; fields sorted and cleaned",
     .req = get11(), .status = 404,
     .fields = {{"x-b", "2"}, {"Date", "Mon, 07 Nov 1994 00:00:00 GMT"}, {"X-A", " one\r\ntwo "},
                {"x-b", "3"}, {"Bad Name", "v"}},
     .head = "HTTP/1.1 404 Not Found\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\nX-A: one  two\r\n"
             "X-B: 2\r\nX-B: 3\r\nContent-Length: 0\r\n\r\n"},
    {.name = "first values longer than the room kept for them inline",
     .req = get11(), .fields = {{"Content-Type", "application/" + std::string(190, 'x')},
                                {"Connection", "close"}},
     .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/" +
             std::string(190, 'x') + "\r\nDate: {D}\r\nContent-Length: 2\r\n\r\n",
     .close = true},
    {.name = "request body to drain, drained: kept",
     .req = post11(10), .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n",
     .need = RequestBodyNeed::Drain},
    {.name = "request body of unknown length (chunked) is drained too",
     .req = post11(-1), .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\n",
     .need = RequestBodyNeed::Drain},
    {.name = "request body broken while drained: closes",
     .req = post11(10), .block = "ok", .drained = DrainOutcome::Broken,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     .close = true, .need = RequestBodyNeed::Drain},
    {.name = "request body too long: Connection: close replaces the handler's",
     .req = post11(1 << 20), .fields = {{"Connection", "keep-alive"}}, .block = "ok",
     .drained = DrainOutcome::TooLong,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     .close = true, .need = RequestBodyNeed::Drain},
    {.name = "request body held back for a 100 Continue never sent: closes, nothing drained",
     .req = post11(10), .block = "ok", .body = RequestBodyState::AwaitingContinue,
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     .close = true},
    {.name = "a closing answer does not drain",
     .req = AnswerRequest{"POST", 1, 1, true, false, 10}, .block = "ok",
     .head = "HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
     .close = true},
};

// Runs the table with a new framer for each row, because a framer keeps what it decided about one
// answer. The row's name is put on the trace, as all rows share the same few checks.
TEST(AnswerFramer, HeadModeAndClose) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    AnswerFramer f(row.req);
    Framed got = frame(f, row.status, row.fields, row.block, row.kind, row.body, row.drained);
    EXPECT_EQ(got.head, D(row.head));
    EXPECT_EQ(got.mode, row.mode);
    EXPECT_EQ(got.close, row.close);
    EXPECT_EQ(got.need, row.need);
    // Only a request body that was too long to drain counts as a limit hit. A drain that broke off
    // closes the connection too, but must leave this false, and so must a body still waiting for
    // its 100 Continue.
    EXPECT_EQ(f.limitHit(), row.drained == DrainOutcome::TooLong && got.need == RequestBodyNeed::Drain);
  }
}

// Covers the two findings about a handler's length that the framer passes on: a value it could not
// use, and a usable value that lost against a transfer coding.
TEST(AnswerFramer, ReportsWhatTheLogNeeds) {
  {
    AnswerFramer f(get11());
    Framed got = frame(f, 200, {{"Content-Length", " 12 "}}, "hi", BlockKind::Part,
                       RequestBodyState::Ready, DrainOutcome::Clean);
    // Blanks around the digits are enough to make a length invalid; they are not trimmed. The
    // report keeps them, so a log shows exactly what the handler set. The declared length then
    // stays at -1, which means none.
    EXPECT_EQ(got.invalidLength, " 12 ");
    EXPECT_EQ(f.declaredLength(), -1);
  }
  AnswerFramer f(get11());
  Framed got = frame(f, 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, "hi",
                     BlockKind::Part, RequestBodyState::Ready, DrainOutcome::Clean);
  // The 2 is a valid number, so it must not be reported as invalid. It is reported as a conflict,
  // together with the coding that took precedence.
  EXPECT_FALSE(got.invalidLength);
  ASSERT_TRUE(got.conflict);
  EXPECT_EQ(got.conflict->coding, "chunked");
  EXPECT_EQ(got.conflict->length, 2);
  // The length no longer counts: the body is not held to it.
  EXPECT_EQ(f.declaredLength(), -1);
}

// The declared length has two sources that become known at different times: the handler's field as
// soon as the snapshot is taken, or the size of the body when all of it is in the first block.
TEST(AnswerFramer, DeclaredLengthFromTheSnapshotOrTheWholeBody) {
  AnswerFramer given(get11());
  HeaderMap h = mapOf({{"Content-Length", "7"}});
  // Only the first step is run, which shows that the length can be asked for while no head exists
  // yet.
  given.takeSnapshot(200, h);
  EXPECT_EQ(given.declaredLength(), 7);
  EXPECT_FALSE(given.headStarted());

  // No Content-Length is given here. The 5 comes from the five bytes of "hello", which
  // BlockKind::Whole marks as the complete body.
  AnswerFramer automatic(get11());
  Framed got = frame(automatic, 200, {}, "hello", BlockKind::Whole, RequestBodyState::Ready,
                     DrainOutcome::Clean);
  EXPECT_EQ(automatic.declaredLength(), 5);
  EXPECT_TRUE(automatic.headStarted());
}

TEST(AnswerFramer, CloseDecidedBeforeTheHead) {
  {
    // The listener's own reason (a connection preface, say): the head says so.
    AnswerFramer f(get11());
    // Must come before the head is framed, or the head could no longer announce the close. Nothing
    // in the request or the fields asks for one, so the Connection field expected below comes from
    // this call alone.
    f.closeAfterAnswer();
    Framed got = frame(f, 200, {}, "", BlockKind::Whole, RequestBodyState::Ready,
                       DrainOutcome::Clean);
    EXPECT_EQ(got.head, D("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n"));
    EXPECT_TRUE(got.close);
    // Closing by request and closing because of a limit are kept apart: this call must not set the
    // limit flag.
    EXPECT_FALSE(f.limitHit());
  }
  // A body the listener would not read (the caller also puts "Connection: close" in its map).
  AnswerFramer f(post11(1 << 20));
  // The request announces 1048576 bytes, which would normally lead to a drain. As the close is
  // already decided, planHead must answer Nothing.
  f.closeAfterLimit();
  Framed got = frame(f, 200, {{"Connection", "close"}, {"Content-Length", "0"}}, "",
                     BlockKind::Whole, RequestBodyState::Ready, DrainOutcome::Clean);
  // Connection: close stands in the head once, at its sorted place among the handler's fields. The
  // framer sees that it is already said and adds no second one.
  EXPECT_EQ(got.head,
            D("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: {D}\r\n\r\n"));
  EXPECT_TRUE(got.close);
  EXPECT_EQ(got.need, RequestBodyNeed::Nothing);
  EXPECT_TRUE(f.limitHit());
}

// The names of trailers are declared when the status is set, but their values are read at the end
// of the body. In the first case X-Sum is declared and set, so it is sent. X-Other is declared but
// never set, and X-Not-Declared is set but never declared, so neither appears. X-Late needs no
// declaration and loses its "Trailer:" prefix. Content-Length is refused even when declared.
TEST(AnswerFramer, LastChunkCarriesTheTrailersOfTheLiveMap) {
  struct Case {
    const char* name;
    Fields atStatus;
    Fields atEnd;  // added to the live map after the head
    std::string last;
  } cases[] = {
      {"declared names and \"Trailer:\" entries, sorted",
       {{"Trailer", "x-sum, Content-Length, X-Other"}},
       {{"X-Sum", "42"}, {"Trailer:X-Late", "7"}, {"X-Not-Declared", "1"}},
       "0\r\nX-Late: 7\r\nX-Sum: 42\r\n\r\n"},
      {"a name that may not be declared is not sent", {{"Trailer", "Content-Length"}},
       {{"Content-Length", "5"}}, "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerFramer f(get11());
    // This map outlives the snapshot, unlike the one in frame(). What is added to it after the
    // head must still reach the last chunk.
    HeaderMap live = mapOf(c.atStatus);
    f.takeSnapshot(200, live);
    const std::string block = "hello";
    // BlockKind::Part says that more may follow, so the end of the body comes separately from the
    // head, through appendLastChunk.
    f.planHead(block, BlockKind::Part, RequestBodyState::Ready);
    // The last chunk only has a meaning in a chunked body, so the mode is checked before the
    // trailers are looked at.
    EXPECT_EQ(f.finishHead(block, DrainOutcome::Clean, FixedClock()).mode, BodyMode::Chunked);
    for (const auto& [n, v] : c.atEnd) {
      // The same choice between addRaw and add as in mapOf, made again here because the fields
      // join a map that already exists.
      if (n.starts_with("Trailer:")) {
        live.addRaw(n, v);
      } else {
        live.add(n, v);
      }
    }
    std::string out;
    // The zero size line comes first, then the trailers, then a blank line. That blank line is
    // needed without trailers as well, which gives "0\r\n\r\n" in the second case.
    f.appendLastChunk(out, live);
    EXPECT_EQ(out, c.last);
  }
}

TEST(AnswerFramer, StatusLinesInterimHeadsAndChunkLines) {
  std::string s;
  appendStatusLine(s, false, 404);
  // A code without a known reason gets "status code 799" as its text. The line is added after the
  // first one, so the function must append and not overwrite.
  appendStatusLine(s, true, 799);
  EXPECT_EQ(s, "HTTP/1.0 404 Not Found\r\nHTTP/1.1 799 status code 799\r\n");

  std::string interim;
  // An interim head has no body, so the length and the coding are dropped while Link stays. No
  // Date is added either.
  appendInterimHead(interim, true, 103,
                    mapOf({{"Link", "</a.css>"}, {"Content-Length", "9"},
                           {"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(interim, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");

  // The caller provides the room the line is written in. It is used twice here, so each result is
  // compared before the next call.
  ChunkSizeRoom room;
  // 3000 is 11 * 256 + 11 * 16 + 8, hence "bb8" in lower case and without leading zeros.
  EXPECT_EQ(chunkSizeLine(3000, room), "bb8\r\n");
  // The longest line possible with a 64-bit size: 16 digits and the line end, 18 bytes that must
  // fit into the room.
  EXPECT_EQ(chunkSizeLine(SIZE_MAX, room), "ffffffffffffffff\r\n");
}

}  // namespace
}  // namespace quorvia
