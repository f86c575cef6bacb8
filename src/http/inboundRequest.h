#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/headerMap.h"
#include "http/url.h"

namespace quorvia {

// Only declared: a request head is parsed into this struct with no I/O, and the body reader's
// header would bring the event loop along.
class BodyReader;
class CancelSignal;

// What the listener hands the forwarding handler for one request.
struct InboundRequest {
  std::string method;
  std::string target;  // exactly as on the request line
  Url url;             // parsed from target
  std::string proto;   // e.g. "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;    // without "Host"
  std::string host;    // absolute-form host, else first Host value, else ""
  std::int64_t contentLength = 0;  // -1 when unknown (chunked body)
  std::shared_ptr<BodyReader> body;  // never null; an empty body reads Eof at once
  // Trailer names the client declared for a chunked body (values arrive with the body's end),
  // or nullptr.
  std::shared_ptr<HeaderMap> trailer;
  bool close = false;       // the client wants the connection closed after this request
  std::string remoteAddr;   // "1.2.3.4:5678" or "[2001:db8::1]:5678"
  // Fires when the client connection fails or ends, and when the handler returns.
  std::shared_ptr<CancelSignal> cancel;
};

}  // namespace quorvia
