#pragma once

#include <memory>

#include "http/message.h"
#include "http/stream.h"

namespace quorvia {

// Wraps a gzip-coded body (RFC 1952); members that follow each other decode as one stream.
// Decoding starts with the first read; data that is not gzip fails that read with
// "gzip: " and the decoder's reason; a stream cut short fails with "unexpected EOF"; an
// empty body reads as empty. trailers() and close() pass through to the wrapped body.
std::shared_ptr<BodyReader> makeGzipBody(std::shared_ptr<BodyReader> coded);

// Undoes the transport's own compression on `a` when it asked for gzip, the answer has a body
// (`hasBody`: not HEAD, not 1xx/204/304, declared length not 0) and its first
// "Content-Encoding" value is "gzip" in any letter case: the body is wrapped, "Content-Encoding"
// and "Content-Length" are removed, the declared length becomes unknown and the decoded flag
// is set. Returns whether it did.
bool undoTransparentGzip(Answer& a, bool asked, bool hasBody);

}  // namespace quorvia
