#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/recycled.h"
#include "http/headerMap.h"

namespace quorvia {

// How the body of an answer is delimited on the connection.
enum class BodyFraming {
  None,        // HEAD, 1xx, 204, 304
  Length,      // exactly bodyLength bytes (possibly 0)
  Chunked,
  UntilClose,  // runs to the end of the connection
};

// What a head is to the exchange it answers.
enum class HeadKind {
  Interim,    // 1xx other than 101 while interim answers are expected: another head follows
  Switching,  // 101: the final head, after which the connection may change protocols
  Final,
};

// One answer head, checked, and for a Switching or Final head framed.
struct ParsedAnswerHead {
  HeadKind kind = HeadKind::Final;
  int status = 0;
  std::string reason;  // text after the code on the status line
  // A blank followed the status code on the status line. An upstream proxy's refusal of a
  // tunnel is reported by its reason text, which a status line without it does not have.
  bool reasonGiven = false;
  std::string proto;  // e.g. "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;

  // The framing decision; an interim head leaves these as they are.
  BodyFraming framing = BodyFraming::None;
  std::int64_t bodyLength = 0;      // for Length
  std::int64_t contentLength = -1;  // declared; -1 unknown; HEAD: the "Content-Length" value
  // The names a chunked answer announced in "Trailer", else nullptr. A header map cannot hold
  // a name without values, so each announced name holds one empty value as a placeholder
  // until the body's end brings the real ones; a name the server announced but never sent
  // keeps it. Whoever relays trailers treats an empty value as "no value".
  std::shared_ptr<HeaderMap> trailer;
  // The connection is to be closed after this answer: "Connection: close", a 1.0 answer
  // without keep-alive, a version below 1.0, or a body that runs to the end of the connection.
  bool close = false;
};

// The rules one exchange reads its answer heads by.
struct AnswerHeadRules {
  std::string_view method = "GET";  // of the request; "" counts as GET; HEAD answers have no body
  // Bytes one head may take, its closing empty line included; 0 for no budget (the tunnel
  // exchange with an upstream proxy). Starts again for every interim answer.
  std::int64_t maxHeadBytes = 10485760;
  // False: the first head is the answer whatever its status (the answer of an upstream proxy
  // to a tunnel request, where only 200 opens the tunnel).
  bool interimAnswers = true;
  int maxInterim = 5;  // interim heads allowed before the final one
};

enum class HeadVerdict {
  NeedMore,  // every byte given was taken; the head goes on in the next ones
  Head,      // a head is complete: see head()
};

// Incremental parser of the answer heads of one exchange, without I/O. The caller hands it
// the bytes it has, and it says how many it took and whether a head is complete; it never
// takes a byte past the end of a head, so whatever follows (the next head, the body) stays
// with the caller.
//
// A head whose end lies in the bytes given is parsed where it lies, without a copy; only a
// head that arrives in pieces is gathered inside the parser. After an interim head the next
// call begins the next head; after a final one, or an error, the parser is done.
//
// Errors:
//   kClientPrefix + "server response headers exceeded N bytes; aborted"
//       the head did not end within rules.maxHeadBytes bytes
//   kClientPrefix + "too many 1xx informational responses"   interim head beyond maxInterim
//   "malformed HTTP response %q", "malformed HTTP status code %q", "malformed HTTP version %q",
//   "malformed MIME header initial line: ...", "malformed MIME header line: ...",
//   "too many transfer encodings: %q", "unsupported transfer encoding: %q",
//   "http: message cannot contain multiple Content-Length headers; got %q",
//   "bad Content-Length %q", "bad trailer key %q".
// "%q" of a list of values is written ["a" "b"].
//
// Header map rules besides parsing: "Pragma: no-cache" without "Cache-Control" adds
// "Cache-Control: no-cache" (interim heads too); of a framed head, "Transfer-Encoding" never
// stays; a chunked answer loses "Content-Length" and "Trailer" (whose names become trailer);
// duplicate equal "Content-Length" lines become one, an empty one is removed.
//
// "Connection" on a 1.1 answer that asks to close: the header is removed only when "close" is
// all it says. When it also names other headers it stays, so that whoever relays the answer
// can still find (and drop) the hop-by-hop headers it lists.
class AnswerHeadParser {
 public:
  struct Step {
    HeadVerdict verdict = HeadVerdict::NeedMore;
    std::size_t consumed = 0;  // bytes of the input taken
  };

  explicit AnswerHeadParser(AnswerHeadRules rules = {});

  Result<Step> parse(std::string_view in);

  // The head that the last Head verdict completed; the caller may move from it.
  ParsedAnswerHead& head() { return head_; }
  // Interim heads seen so far, the one refused as too many included.
  int interimCount() const { return interim_; }
  // A byte of the answer has been given.
  bool sawByte() const { return sawByte_; }
  // The failure for input that ends now: "unexpected EOF" once a byte of the answer had come,
  // "EOF" before.
  Error endOfInput() const { return sawByte_ ? Error::unexpectedEof() : Error::eof(); }

 private:
  using Lines = std::vector<std::string_view, Recycled<std::string_view>>;

  Result<Step> parseGathered(std::string_view in);
  // Parses the head whose lines findHeadEnd collected.
  Result<void> finishHead();
  // Points the collected lines at the same bytes in a buffer that now holds them.
  void moveLines(const char* from, const char* to);
  Error overBudget() const;

  AnswerHeadRules rules_;
  std::string gathered_;        // a head that arrives in pieces
  std::size_t lineStart_ = 0;   // where the line being gathered began in gathered_
  // The lines of the head being read, as views into its bytes (in the input, or in gathered_
  // while it arrives in pieces); the closing empty line left out.
  Lines lines_;
  ParsedAnswerHead head_;
  int interim_ = 0;
  bool sawByte_ = false;
};

// "%q" of a list of values: ["a" "b"].
std::string quoteList(std::span<const std::string_view> values);

}  // namespace quorvia
