#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "http/inboundRequest.h"

namespace quorvia {

// Why the listener refuses a request by itself.
enum class Refusal {
  TooLarge,             // head budget used up
  BadRequest,           // any other malformed head
  NotImplemented,       // unsupported transfer coding
  VersionNotSupported,  // major version other than 1
  MissingHost,
  MalformedHost,
  InvalidHeaderName,
};

// The exact bytes sent for a refusal.
std::string_view refusalBytes(Refusal r);

// A request head that passed every check: the inbound request as the head gives it (method,
// target, URL, version, header map without "Host", host, declared length, trailer names, close
// wanted), which the listener completes with what the connection gives (body, client address,
// cancellation) and hands to the handler as it is, without a copy.
struct RequestHead : InboundRequest {
  // contentLength is -1 when unknown (chunked, or the preface request); trailer holds the names
  // declared for a chunked body, each with one empty value until the body's trailer section
  // fills it (a header map cannot hold a name without values), or nullptr.
  bool chunked = false;
  bool wants10KeepAlive = false;
  bool preface = false;       // "PRI * HTTP/2.0": the start of an HTTP/2 preface
};

// Finds the end of a head in a growing buffer without rescanning what was already looked at.
class HeadScanner {
 public:
  enum class State { NeedMore, Complete, BadRequestLine };
  // Looks at `buf` (which only ever grows at its end between calls, from the same start).
  State scan(std::string_view buf);
  // Bytes of the head, its closing empty line included (valid once Complete).
  std::size_t headSize() const { return end_; }
  void reset() { *this = HeadScanner(); }

 private:
  std::size_t pos_ = 0;        // next byte to look at
  std::size_t lineStart_ = 0;  // start of the line being scanned
  bool firstLine_ = true;
  std::size_t end_ = 0;
};

// True when a complete request line (line end removed) is well formed: method, target and
// version in the accepted forms.
bool validRequestLine(std::string_view line);

// Parses and checks a complete head (as found by HeadScanner).
std::variant<RequestHead, Refusal> parseRequestHead(std::string_view head);
// The same into `out` (a fresh RequestHead): the refusal, or nothing when the head passed.
std::optional<Refusal> parseRequestHead(std::string_view head, RequestHead& out);

}  // namespace quorvia
