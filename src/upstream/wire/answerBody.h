#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/smallFunction.h"
#include "http/stream.h"
#include "upstream/wire/answerHead.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

// How an answer body finished with its connection.
enum class BodyEnd {
  Complete,     // read to its end: the connection may go back to the pool
  ClosedEarly,  // closed by the caller before its end: the connection must be closed
  Failed,       // a read failed (short body, broken chunking, connection error): close it
};

// Called exactly once per body, on the coroutine that read or closed the body, as soon as the
// body knows how it finished (for Complete that can be the read that returns the last data
// bytes, before the read that returns Eof). After it the body never touches the reader again.
using BodyEndHook = SmallFunction<void(BodyEnd)>;

// Builds head.answer.body for the framing of `head` over `reader`:
//   Length: exactly bodyLength bytes; an earlier end of the connection: "unexpected EOF";
//   UntilClose: everything up to the end of the connection;
//   Chunked: decoded; at the end answer.trailer (when the answer announced names) receives
//     every trailer field, announced or not, each name's values replacing what it held, and
//     body->trailers() holds the received fields alone; the decoder's error texts;
//   None, and Length with bodyLength 0: an empty body; the hook is never called (the
//     transport settles the connection before handing such an answer over).
// Reads after the end report Error::eof() again; a read after close() fails with
// "http: read on closed response body" (kind Closed). close() is idempotent.
// When gzipAsked, the compression rule may replace the body by its decoder (see gzipBody.h).
void attachAnswerBody(AnswerHead& head, std::shared_ptr<BufferedReader> reader, BodyEndHook hook,
                      bool gzipAsked, const WireLimits& limits = {});

// A body with no bytes: reads give Error::eof(), and after close() the closed-body error.
std::shared_ptr<BodyReader> makeEmptyBody();

}  // namespace quorvia
