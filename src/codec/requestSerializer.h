#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/headerMap.h"
#include "http/url.h"

namespace quorvia {

// How the request target is written.
enum class TargetForm {
  Origin,    // path and query (direct connections, SOCKS5)
  Absolute,  // scheme "://" host, then path and query (HTTP proxy, http target); an invalid
             // Host value fails with "http: invalid Host header" instead of being emptied
};

// How the body of a request goes on the wire.
enum class RequestBodyFraming {
  None,      // no body bytes ("Content-Length: 0" for POST, PUT and PATCH)
  Length,    // "Content-Length": exactly the declared bytes
  Chunked,   // a body of unknown length: one chunk per piece read, then the trailers
  Unframed,  // CONNECT with a body of unknown length: the bytes as they come
};

// What a request head is made of. Views: they must outlive the call.
struct RequestHeadParts {
  std::string_view method;  // "" counts as GET
  const Url& url;
  const HeaderMap& header;
  std::string_view host;            // the Host value to send; "" for the URL's host
  bool hasBody = false;             // a body stream comes with the request
  std::int64_t contentLength = 0;   // of the body: -1 unknown, 0 none
  const HeaderMap* trailer = nullptr;  // the trailer names announced, or nullptr
  bool close = false;               // the close flag
};

// What the transport adds to one request, besides its own header map.
struct RequestHeadExtras {
  TargetForm form = TargetForm::Origin;
  // Header lines written after the request's own, in this order (sorted by name) when not
  // empty.
  std::string_view acceptEncoding;      // "gzip" when the transport asks for compression
  std::string_view proxyAuthorization;  // the upstream proxy's credentials
};

// The framing of a request's body: Length for a known length above 0, Chunked for an unknown
// one (Unframed for CONNECT), None without body bytes.
RequestBodyFraming requestBodyFraming(std::string_view method, bool hasBody,
                                      std::int64_t contentLength);

// Appends the request head (request line to the empty line) to `out`, byte for byte as the
// upstream server must see it, and returns the body's framing. Every check comes first: on
// failure `out` is left as it was. Errors: "invalid Trailer key %q", "invalid control
// character in request target", "http: invalid Host header" (absolute form).
Result<RequestBodyFraming> serializeRequestHead(std::string& out, const RequestHeadParts& req,
                                                const RequestHeadExtras& extras);

// The Host value written: `host`, else `urlHost`; IDNA-converted; emptied when it holds a
// byte outside the host bytes (an IDNA failure leaves non-ASCII bytes, so it empties it too);
// IPv6 zone removed. `valid` tells whether the byte check passed.
std::string requestHostValue(std::string_view host, std::string_view urlHost, bool* valid = nullptr);

// Frames a request body piece by piece as it is read from the client, without I/O.
//
//   while (true) {
//     read at most nextRead(room) bytes; at the end of the body stop;
//     auto p = framer.frame(piece);  write p.before, p.data, p.after; flush when p.flush;
//   }
//   framer.finish(out, ...): what ends the body, or the length error.
class RequestBodyFramer {
 public:
  struct Piece {
    std::string_view before;      // the chunk-size line; valid until the next frame()
    std::span<const char> data;   // the bytes of the piece that go out
    std::string_view after;       // the CRLF after a chunk
    bool flush = false;           // goes out at once, so that uploads stream through
  };

  RequestBodyFramer(RequestBodyFraming framing, std::int64_t declared);

  // The largest next read for a buffer of `room` bytes: a declared length is read up to its
  // end, then on in whole buffers, so that a longer body is counted to its end.
  std::size_t nextRead(std::size_t room) const;
  // One piece read from the body. An empty piece frames to nothing (as a chunk it would end
  // the body); bytes beyond a declared length are counted, not sent.
  Piece frame(std::span<const char> piece);
  // The body's stream has ended: appends the last chunk and the trailers to `out` (chunked),
  // or fails with "http: ContentLength=N with Body length M" when a declared length was not
  // met. `announced` and `received` as for appendLastChunk.
  Result<void> finish(std::string& out, const HeaderMap* announced, const HeaderMap* received) const;

 private:
  RequestBodyFraming framing_;
  std::int64_t declared_;
  std::int64_t seen_ = 0;
  std::string sizeLine_;
};

// "0" CRLF, the trailer fields, CRLF: the announced names (`announced`, or none), each with the
// values `announced` holds for it, or else those the client sent for it with its body
// (`received`). Empty values are placeholders of names still waiting for their values; a name
// that ends up with none is not sent. Fields the client sent without announcing them are not
// passed on.
void appendLastChunk(std::string& out, const HeaderMap* announced, const HeaderMap* received);

}  // namespace quorvia
