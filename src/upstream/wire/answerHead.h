#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/message.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/continueGate.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

// How the body of an answer is delimited on the connection.
enum class BodyFraming {
  None,        // HEAD, 1xx, 204, 304
  Length,      // exactly bodyLength bytes (possibly 0)
  Chunked,
  UntilClose,  // runs to the end of the connection
};

// A final answer head, checked and framed, before its body is attached.
struct AnswerHead {
  // status, reason, proto, header, contentLength (HEAD: the "Content-Length" value or -1),
  // trailer: the names a chunked answer announced in "Trailer", else nullptr. A header map
  // cannot hold a name without values, so each announced name holds one empty value as a
  // placeholder until the body's end brings the real ones; a name the server announced but
  // never sent keeps it. Whoever relays trailers treats an empty value as "no value".
  // body is still nullptr.
  Answer answer;
  BodyFraming framing = BodyFraming::None;
  std::int64_t bodyLength = 0;  // for Length
  // The connection is to be closed after this answer: "Connection: close", a 1.0 answer
  // without keep-alive, a version below 1.0, or a body that runs to the end of the connection.
  bool close = false;
  // A blank followed the status code on the status line. An upstream proxy's refusal of a
  // tunnel is reported by its reason text, which a status line without it does not have.
  bool reasonGiven = false;
};

struct HeadReadOptions {
  std::string method;  // of the request; "" counts as GET; HEAD answers have no body
  // Released with SendBody on a 100, with FinalAnswer on a status of 200 or above (and on 101).
  ContinueGate* continueGate = nullptr;
  // Called for each interim answer (1xx but 101); may be null or empty. Not owned: the caller
  // keeps it for the read (a request's one callback, not copied per attempt).
  const InterimCallback* interim = nullptr;
  // False: the first head is the answer whatever its status, and no interim rule applies (the
  // answer of an upstream proxy to a tunnel request, where only 200 opens the tunnel).
  bool interimAnswers = true;
  WireLimits limits;
};

// What the transport needs to know about a failed head read.
struct HeadReadStatus {
  bool firstByte = false;  // a byte of the answer had arrived (precedence and repeat rules)
  int interimCount = 0;
};

// Reads answer heads from `r` until the first final one, passing interim answers to the
// callback. Errors (the transport adds its prefixes):
//   the read error itself when not a byte had arrived ("EOF" when the server closed);
//   "unexpected EOF" when the connection ends inside a head;
//   kClientPrefix + "server response headers exceeded 10485760 bytes; aborted";
//   kClientPrefix + "too many 1xx informational responses";
//   "malformed HTTP response %q", "malformed HTTP status code %q", "malformed HTTP version %q",
//   "malformed MIME header initial line: ...", "malformed MIME header line: ...",
//   "too many transfer encodings: %q", "unsupported transfer encoding: %q",
//   "http: message cannot contain multiple Content-Length headers; got %q",
//   "bad Content-Length %q", "bad trailer key %q";
//   the interim callback's error as it came.
// "%q" of a list of values is written ["a" "b"].
//
// Header map rules besides parsing: "Pragma: no-cache" without "Cache-Control" adds
// "Cache-Control: no-cache"; "Transfer-Encoding" never stays; a chunked answer loses
// "Content-Length" and "Trailer" (whose names become answer.trailer); duplicate equal
// "Content-Length" lines become one, an empty one is removed.
//
// "Connection" on a 1.1 answer that asks to close: the header is removed only when "close" is
// all it says. When it also names other headers it stays, so that whoever relays the answer
// can still find (and drop) the hop-by-hop headers it lists.
//
// The read limit of `r` is set to limits.maxHeadBytes for every head and lifted (-1) when the
// final head has been read.
asio::awaitable<Result<AnswerHead>> readAnswerHead(BufferedReader& r, const HeadReadOptions& opt,
                                                   HeadReadStatus* status = nullptr);

// Parses and checks one complete head given as text (status line, header lines, empty line),
// for tests and fuzzing; the interim rules do not apply.
Result<AnswerHead> parseAnswerHead(std::string_view head, std::string_view method);

// "%q" of a list of values: ["a" "b"].
std::string quoteList(std::span<const std::string_view> values);

}  // namespace quorvia
