#include "upstream/wire/gzipBody.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <zlib.h>

#include "http/byteClasses.h"

namespace quorvia {

namespace {

class GzipBody final : public BodyReader {
 public:
  explicit GzipBody(std::shared_ptr<BodyReader> coded) : coded_(std::move(coded)) {}
  ~GzipBody() override {
    if (init_) inflateEnd(&zs_);
  }
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    if (closed_) co_return Error("http: read on closed response body", ErrorKind::Closed);
    if (err_) co_return *err_;
    if (buf.empty()) co_return std::size_t{0};
    if (!init_) {
      zs_ = z_stream{};
      // 16 + MAX_WBITS: gzip wrapper (RFC 1952), not zlib.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) co_return fail(Error("gzip: cannot start decoder"));
      init_ = true;
      in_.resize(32768);
    }
    for (;;) {
      // When the last call filled the caller's buffer, zlib may hold more to give (or an error
      // to find) from bits it has already taken in: it is asked again before more input is
      // read, or the end of the input is taken for the end of the stream.
      if (zs_.avail_in == 0 && !mayHoldMore_) {
        if (!codedEnded_) {
          auto n = co_await coded_->read(std::span<char>(in_.data(), in_.size()));
          if (!n) {
            if (!n.error().is(ErrorKind::Eof)) co_return fail(n.error());
            codedEnded_ = true;
          } else {
            anyInput_ = true;
            zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
            zs_.avail_in = static_cast<uInt>(*n);
          }
        }
        if (zs_.avail_in == 0 && codedEnded_) {
          if (!anyInput_ || memberEnded_) co_return fail(Error::eof());
          co_return fail(Error::unexpectedEof());
        }
      }
      if (memberEnded_) {
        // Another member follows: it continues the same stream.
        inflateReset(&zs_);
        memberEnded_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), UINT32_MAX));
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = buf.size() - zs_.avail_out;
      mayHoldMore_ = ret == Z_OK && zs_.avail_out == 0;
      if (ret == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        co_return fail(Error(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data")));
      }
      if (produced > 0) co_return produced;
    }
  }

  asio::awaitable<Result<void>> close() override {
    closed_ = true;
    co_return co_await coded_->close();
  }

  const HeaderMap* trailers() const override { return coded_->trailers(); }

 private:
  Error fail(Error e) {
    err_ = e;
    return e;
  }

  std::shared_ptr<BodyReader> coded_;
  z_stream zs_{};
  bool init_ = false;
  bool codedEnded_ = false;
  bool anyInput_ = false;
  bool memberEnded_ = false;
  bool mayHoldMore_ = false;  // the last call filled the output: zlib may have more without input
  bool closed_ = false;
  std::optional<Error> err_;
  std::vector<char> in_;
};

}  // namespace

std::shared_ptr<BodyReader> makeGzipBody(std::shared_ptr<BodyReader> coded) {
  return std::make_shared<GzipBody>(std::move(coded));
}

bool undoTransparentGzip(Answer& a, bool asked, bool hasBody) {
  if (!asked || !hasBody || !a.body) return false;
  if (!equalsIgnoreCase(a.header.get("Content-Encoding"), "gzip")) return false;
  a.body = makeGzipBody(std::move(a.body));
  a.header.del("Content-Encoding");
  a.header.del("Content-Length");
  a.contentLength = -1;
  a.decoded = true;
  return true;
}

}  // namespace quorvia
