#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "codec/answerHeadParser.h"
#include "common/error.h"
#include "http/message.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/continueGate.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

// A final answer head, checked and framed, before its body is attached.
struct AnswerHead {
  // status, reason, proto, header, contentLength, trailer as ParsedAnswerHead gives them;
  // body is still nullptr.
  Answer answer;
  BodyFraming framing = BodyFraming::None;
  std::int64_t bodyLength = 0;  // for Length
  bool close = false;           // see ParsedAnswerHead::close
  bool reasonGiven = false;     // see ParsedAnswerHead::reasonGiven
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
// callback; AnswerHeadParser checks, frames and limits them. Errors besides the parser's
// (the transport adds its prefixes):
//   the read error itself when not a byte had arrived ("EOF" when the server closed);
//   "unexpected EOF" when the connection ends inside a head or between heads;
//   the interim callback's error as it came.
// What follows the final head stays buffered in `r`.
asio::awaitable<Result<AnswerHead>> readAnswerHead(BufferedReader& r, const HeadReadOptions& opt,
                                                   HeadReadStatus* status = nullptr);

}  // namespace quorvia
