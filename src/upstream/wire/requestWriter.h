#pragma once

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "codec/requestSerializer.h"
#include "common/error.h"
#include "http/headerMap.h"
#include "http/message.h"
#include "upstream/wire/bufferedWriter.h"
#include "upstream/wire/continueGate.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

struct RequestWriteOptions {
  TargetForm form = TargetForm::Origin;
  // Header lines the transport adds for this one exchange, written after the request's own in
  // this order (sorted by name) when not empty. Never touches req.header. The texts must
  // outlive the write.
  std::string_view acceptEncoding;      // "gzip" when the transport asks for compression
  std::string_view proxyAuthorization;  // the upstream proxy's credentials
  // Set when the continue wait applies: the head is flushed, then the body waits for the
  // gate's verdict (at most limits.continueWait).
  ContinueGate* continueGate = nullptr;
  WireLimits limits;
};

struct WriteOutcome {
  // False when the continue wait ended without the body being sent (a final answer came
  // first, or the connection is closing): the request then counts as not completely
  // written and its connection must not be reused.
  bool bodySent = true;
};

// Writes `req` on `w`, byte for byte as the upstream server must see it, and flushes. The
// request body is read (and closed at the end, also on failure paths that own it).
//
// Errors:
//   - a failed read of the request body: kind ClientBodyRead, the read's own text (e.g.
//     "unexpected EOF"), so that the transport can give it precedence;
//   - a write to the connection: the connection's error as it came;
//   - "invalid Trailer key %q", "invalid control character in request target",
//     "http: ContentLength=N with Body length M", "http: invalid Host header" (absolute form).
// After a chunked body come the announced trailer names (req.trailer) with their values:
// those of req.trailer, or else those the client sent for them (req.body->trailers()). Empty
// values are placeholders and are not sent; unannounced fields of the client are dropped.
// How many bytes reached the connection is w.bytesWritten() before and after.
asio::awaitable<Result<WriteOutcome>> writeRequest(BufferedWriter& w, OutgoingRequest& req,
                                                   const RequestWriteOptions& opt);

// The request head alone (request line to the empty line), as writeRequest writes it,
// appended to `out`; on failure `out` is left as it was.
Result<void> appendRequestHead(std::string& out, const OutgoingRequest& req,
                               const RequestWriteOptions& opt);

// The Host value written for `req` (see the codec's requestHostValue).
std::string requestHostValue(const OutgoingRequest& req, bool* valid = nullptr);

// The compression rule: no "Accept-Encoding" value (none, or the first empty), no "Range"
// value, and a method other than HEAD. The transport then puts "Accept-Encoding: gzip" into
// RequestWriteOptions::acceptEncoding and sets the asked flag.
bool wantsTransparentGzip(const OutgoingRequest& req);

}  // namespace quorvia
