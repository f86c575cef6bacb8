#include "codec/chunked.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "codec/fieldLines.h"
#include "http/headerLines.h"

namespace quorvia {

namespace {

constexpr std::string_view kUnexpectedTrailerEof = "http: unexpected EOF reading trailer";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedDecoder::ChunkedDecoder(ChunkedLimits limits) : limits_(limits) {}

Error ChunkedDecoder::fail(Error e) {
  state_ = State::Failed;
  error_ = e;
  line_.clear();
  return e;
}

Error ChunkedDecoder::eofError() const {
  switch (state_) {
    case State::Done:
      return Error::eof();
    case State::Failed:
      return error_;
    case State::TrailerStart:
    case State::Trailer:
      return Error(std::string(kUnexpectedTrailerEof), ErrorKind::UnexpectedEof);
    default:
      return Error::unexpectedEof();
  }
}

Result<void> ChunkedDecoder::finishSizeLine() {
  const std::uint64_t received = line_.size();
  std::string_view v = line_;
  while (!v.empty() && isAsciiSpace(v.back())) v.remove_suffix(1);
  // Extensions are allowed and ignored; what stands before ";" is the size as written.
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);

  std::uint64_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    int d = hexValue(v[i]);
    if (d < 0) return Error("invalid byte in chunk length");
    if (i == limits_.maxSizeDigits) return Error("http chunk length too large");
    n = (n << 4) | static_cast<std::uint64_t>(d);
  }

  // Framing bytes are allowed in proportion to the data they carry, so that a peer cannot make
  // us read unbounded extensions for a trickle of data.
  overhead_ += received + 2;
  const std::uint64_t allowance =
      n > (UINT64_MAX - 16) / 2 ? UINT64_MAX : 16 + 2 * n;
  overhead_ = overhead_ > allowance ? overhead_ - allowance : 0;
  if (overhead_ > limits_.maxOverhead) return Error("chunked encoding contains too much non-data");

  line_.clear();
  remaining_ = n;
  state_ = n == 0 ? State::TrailerStart : State::Data;
  return {};
}

Result<void> ChunkedDecoder::finishTrailer() {
  std::vector<std::string_view> lines;
  std::string_view rest = line_;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    lines.push_back(l);
  }
  HeaderMap parsed;
  if (auto r = parseFieldLines(lines, parsed); !r) return r;
  trailers_ = std::move(parsed);
  line_.clear();
  line_.shrink_to_fit();
  return {};
}

void ChunkedDecoder::tookData(std::size_t n) {
  if (state_ != State::Data || n == 0) return;
  remaining_ -= std::min<std::uint64_t>(n, remaining_);
  if (remaining_ == 0) state_ = State::DataCr;
}

Result<ChunkedDecoder::Output> ChunkedDecoder::decode(std::span<const char> in,
                                                      std::size_t maxData) {
  if (state_ == State::Failed) return error_;
  Output out;
  std::size_t pos = 0;
  while (pos < in.size() && state_ != State::Done) {
    started_ = true;
    switch (state_) {
      case State::SizeLine: {
        const char* begin = in.data() + pos;
        const std::size_t avail = in.size() - pos;
        const void* nl = std::memchr(begin, '\n', avail);
        const std::size_t take =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
        if (line_.size() + take >= limits_.maxSizeLine) return fail(Error("header line too long"));
        line_.append(begin, take);
        pos += take;
        if (nl) {
          if (auto r = finishSizeLine(); !r) return fail(r.error());
        }
        break;
      }
      case State::Data: {
        if (maxData == 0) {
          out.consumed = pos;
          return out;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({remaining_, in.size() - pos, maxData}));
        out.data = in.subspan(pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        out.consumed = pos;
        return out;
      }
      case State::DataCr:
        if (in[pos] != '\r') return fail(Error("malformed chunked encoding"));
        ++pos;
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (in[pos] != '\n') return fail(Error("malformed chunked encoding"));
        ++pos;
        state_ = State::SizeLine;
        break;
      case State::TrailerStart:
      case State::Trailer: {
        // Byte by byte, so that nothing after the body's end is taken; trailers are rare and
        // the common case is two bytes. A line ended by LF alone is a line too: the section
        // ends at the first empty line, CR LF or a bare LF.
        line_.push_back(in[pos++]);
        if (line_ == "\r\n" || line_ == "\n") {
          line_.clear();
          state_ = State::Done;
          break;
        }
        state_ = State::Trailer;
        if (line_.ends_with("\n\n") || line_.ends_with("\n\r\n")) {
          if (auto r = finishTrailer(); !r) return fail(r.error());
          state_ = State::Done;
          break;
        }
        if (line_.size() >= limits_.maxTrailer) {
          return fail(Error("http: suspiciously long trailer after chunked body"));
        }
        break;
      }
      case State::Done:
      case State::Failed:
        break;
    }
  }
  out.consumed = pos;
  return out;
}

void ChunkedEncoder::chunkHead(std::string& out, std::size_t size) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
}

void ChunkedEncoder::chunk(std::string& out, std::span<const char> data) {
  if (data.empty()) return;
  chunkHead(out, data.size());
  out.append(data.data(), data.size());
  out.append(chunkEnd());
}

void ChunkedEncoder::lastChunk(std::string& out, const HeaderMap* trailers) {
  out.append("0\r\n");
  if (trailers) appendHeaderLines(out, *trailers);
  out.append("\r\n");
}

}  // namespace quorvia
