#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/headerMap.h"

namespace quorvia {

// Limits of the chunked transfer coding. The defaults are the system's values.
struct ChunkedLimits {
  // A chunk-size line (line end included) of this many bytes or more is refused.
  std::size_t maxSizeLine = 4096;
  // Hex digits a chunk size may have.
  std::size_t maxSizeDigits = 16;
  // Bound of the running count of framing bytes that carry no data (see ChunkedDecoder).
  std::uint64_t maxOverhead = 16384;
  // The trailer section, its closing empty line included, must fit in this many bytes.
  std::size_t maxTrailer = 4096;
};

// Incremental decoder of a chunked body (RFC 9112 section 7.1), without I/O: the caller hands
// it whatever bytes it has, it hands back body data and says how much of the input it used.
// Used for chunked request bodies by the listener and for chunked answers from upstream.
//
// Typical loop:
//   while (!dec.done()) {
//     if (in.empty()) { read more; at the end of the stream fail with dec.eofError(); }
//     auto r = dec.decode(in, room);   // r->data points into `in`
//     if (!r) fail with r.error();     // the decoder stays failed
//     deliver r->data; drop r->consumed bytes from the front of `in`;
//   }
//   then dec.trailers() holds the trailer fields.
//
// Partial size lines and trailer lines are kept inside the decoder, so every call consumes
// input up to the first data byte it returns (or all of it); the decoder never consumes a
// byte past the end of the body, so what follows stays with the caller.
//
// Errors (kind Other unless noted):
//   "header line too long"                 size line of maxSizeLine bytes or more
//   "invalid byte in chunk length"         a size that is not hex digits
//   "http chunk length too large"          more than maxSizeDigits digits
//   "malformed chunked encoding"           chunk data not followed by CRLF
//   "chunked encoding contains too much non-data"
//       per chunk the count adds the size line's length as received (line end included) + 2
//       and subtracts 16 + 2 * size, never below 0; it may not exceed maxOverhead. So long
//       runs of one-byte chunks pass while long extensions on small chunks do not.
//   "http: suspiciously long trailer after chunked body"
//                                          no empty line within maxTrailer bytes of
//                                          trailer (lines end in CR LF or a bare LF)
//   trailer lines that are not header lines: the texts of parseFieldLines
class ChunkedDecoder {
 public:
  struct Output {
    std::size_t consumed = 0;    // bytes of the input used (data included)
    std::span<const char> data;  // body bytes, a piece of the input; may be empty
  };

  explicit ChunkedDecoder(ChunkedLimits limits = {});

  // Decodes from the front of `in`, returning at most `maxData` bytes of data. With
  // maxData == 0 it only moves through framing (stopping in front of the next data byte or
  // at the end of the body), which lets a reader learn that the body has ended without
  // waiting for another read.
  Result<Output> decode(std::span<const char> in, std::size_t maxData = SIZE_MAX);

  // The body, its last chunk and its trailer section, has been read.
  bool done() const { return state_ == State::Done; }
  // The error for the input ending now: "unexpected EOF" (kind UnexpectedEof) inside a chunk
  // or size line, "http: unexpected EOF reading trailer" (kind UnexpectedEof) inside the
  // trailer section; Error::eof() once done.
  Error eofError() const;
  // Trailer fields received after the last chunk (valid once done()).
  const HeaderMap& trailers() const { return trailers_; }
  // True once the decoder has seen at least one byte of the body.
  bool started() const { return started_; }
  // Data bytes of the current chunk still to come while the decoder stands inside a chunk's
  // data, else 0. A caller may read up to that many straight into its own buffer, past the
  // decoder, and report them with tookData(): they are the body's bytes as decode() would have
  // returned them.
  std::uint64_t dataAhead() const { return state_ == State::Data ? remaining_ : 0; }
  // `n` (at most dataAhead()) of those bytes were read past the decoder.
  void tookData(std::size_t n);

 private:
  enum class State { SizeLine, Data, DataCr, DataLf, TrailerStart, Trailer, Done, Failed };

  Result<void> finishSizeLine();
  Result<void> finishTrailer();
  Error fail(Error e);

  ChunkedLimits limits_;
  State state_ = State::SizeLine;
  std::string line_;           // partial size line or trailer section
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::uint64_t overhead_ = 0;
  bool started_ = false;
  HeaderMap trailers_;
  Error error_;
};

// Writes chunked framing (RFC 9112 section 7.1).
class ChunkedEncoder {
 public:
  // Size in lower-case hex and CRLF, appended to `out`; the caller writes the data and then
  // chunkEnd(). An empty piece must not be written as a chunk (it would end the body).
  static void chunkHead(std::string& out, std::size_t size);
  static std::string_view chunkEnd() { return "\r\n"; }
  // One whole chunk: head, data, CRLF. Nothing for empty data.
  static void chunk(std::string& out, std::span<const char> data);
  // "0" CRLF, the trailer fields as header lines (one line per value), CRLF.
  static void lastChunk(std::string& out, const HeaderMap* trailers);
};

}  // namespace quorvia
