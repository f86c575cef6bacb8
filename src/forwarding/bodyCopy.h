#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/handler.h"
#include "http/headerMap.h"
#include "http/stream.h"

namespace quorvia {

// True for answers that go to the client piece by piece, flushed as they arrive: server-sent
// events (whatever their length) and every answer whose length is unknown.
bool isStreamedAnswer(const HeaderMap& answerHeader, std::int64_t contentLength);

// Copies the upstream body to the client answer in reads of at most `bufferSize` bytes. A
// streamed copy flushes every piece at once and pushes the head out right away even when the
// first byte is slow to come; a buffered copy leaves flushing to the answer writer. A `bulk`
// copy (a large body of known length that passes unchanged) moves what follows its first
// pieces from socket to socket inside the kernel wherever both ends allow it.
// Returns success at the end of the body; a read failure (logged unless it is the end of the
// body or follows `cancel`) or a failed or short write (never logged) is returned as an error.
asio::awaitable<Result<void>> copyAnswerBody(AnswerWriter& w, BodyReader& body, bool streamed, bool bulk,
                                             const CancelSignal& cancel, std::size_t bufferSize);

}  // namespace quorvia
