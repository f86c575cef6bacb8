#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/smallFunction.h"
#include "http/cancelSignal.h"
#include "http/headerMap.h"
#include "http/stream.h"
#include "http/url.h"

namespace quorvia {

// The per-request copy that the forwarding handler rewrites and the upstream transport sends.
struct OutgoingRequest {
  std::string method;
  Url url;  // scheme, host, path/rawPath, rawQuery of the upstream request
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;
  std::string host;                  // the Host value to send ("" = the URL's host)
  std::int64_t contentLength = 0;    // -1 unknown (sent chunked); 0 with body == nullptr: none
  std::shared_ptr<BodyReader> body;  // nullptr when the request has no body
  std::vector<std::string> transferEncoding;
  std::shared_ptr<HeaderMap> trailer;  // announced trailer names; values filled at body end
  bool close = false;
  std::string remoteAddr;
  std::shared_ptr<CancelSignal> cancel;  // never null when handed to a round trip
};

// An upstream answer, returned as soon as its head has been read.
struct Answer {
  int status = 0;
  std::string reason;  // text after the code on the status line
  std::string proto;   // e.g. "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;
  std::int64_t contentLength = -1;  // -1 unknown
  std::shared_ptr<BodyReader> body;  // never null
  // Names the server announced in "Trailer"; values filled when the body has been read to its
  // end. nullptr when none.
  std::shared_ptr<HeaderMap> trailer;
  bool decoded = false;  // the transport undid gzip
  // For a 101 protocol switch: the upstream two-way stream (reads give first the bytes already
  // buffered after the head). nullptr otherwise.
  std::shared_ptr<ByteStream> upgraded;
};

// Called for each interim (1xx other than 101) answer before the final one, possibly from
// another executor. An error fails the round trip with it.
using InterimCallback =
    SmallFunction<asio::awaitable<Result<void>>(int code, const HeaderMap& header)>;

// The upstream transport's one operation. Safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual asio::awaitable<Result<Answer>> roundTrip(OutgoingRequest& req, InterimCallback interim) = 0;
};

}  // namespace quorvia
