/*
 * Speaks the client side of SOCKS5 over a connected byte stream, one message and one reply at a
 * time. The exchange encodes the destination first, offers authentication methods, logs in if
 * asked to, sends the connect request and consumes the whole reply. Reads never ask for more than
 * the current reply holds, so the next byte on the stream is the target's. The public entry point
 * races all this against cancellation and puts the same prefix on every error.
 */
#include "upstream/socks5.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>

#include "http/decimal.h"
#include "upstream/cancelWait.h"

namespace quorvia {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNoAcceptable = 255;
// The login message carries a version of its own, which is not the protocol's 5.
constexpr std::uint8_t kUserPasswordVersion = 1;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAddrIPv4 = 1;
constexpr std::uint8_t kAddrName = 3;
constexpr std::uint8_t kAddrIPv6 = 4;

using Bytes = std::vector<std::uint8_t>;

// The write refers to the caller's bytes without copying them, so b must live until the await
// finishes; callers keep it in their own coroutine frame.
asio::awaitable<Result<void>> writeBytes(ByteStream& s, const Bytes& b) {
  co_return co_await s.writeAll(std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Exactly n bytes: the read's own error when none had come ("EOF" at the end of the stream),
// "unexpected EOF" when the stream ended part-way.
asio::awaitable<Result<Bytes>> readBytes(ByteStream& s, std::size_t n) {
  Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    // One read may bring fewer bytes than asked for, so the loop continues at offset got. The
    // limit n - got keeps it from swallowing bytes of the next message.
    auto r = co_await s.readSome(std::span<char>(reinterpret_cast<char*>(b.data()) + got, n - got));
    if (!r) {
      // If 3 bytes of a 4-byte reply arrive before the end, got is 3 and the error is "unexpected
      // EOF"; with got at 0 it stays a plain EOF.
      if (got > 0 && r.error().is(ErrorKind::Eof)) co_return Error::unexpectedEof();
      co_return r.error();
    }
    got += r.value();
  }
  co_return b;
}

asio::awaitable<Result<void>> authenticate(ByteStream& s, const Socks5Connect& rq, std::uint8_t method) {
  if (method == kNoAuth) co_return Result<void>{};
  if (method != kUserPassword) co_return Error("unsupported authentication method " + std::to_string(method));
  // Each length travels in a single byte, hence the limit of 255. An empty password is allowed, an
  // empty user name is not.
  if (rq.user.empty() || rq.user.size() > 255 || rq.password.size() > 255) {
    co_return Error("invalid username/password");
  }
  // User "bob" with password "xy" becomes 1, 3, b, o, b, 2, x, y.
  Bytes b{kUserPasswordVersion, static_cast<std::uint8_t>(rq.user.size())};
  b.insert(b.end(), rq.user.begin(), rq.user.end());
  b.push_back(static_cast<std::uint8_t>(rq.password.size()));
  b.insert(b.end(), rq.password.begin(), rq.password.end());
  if (auto w = co_await writeBytes(s, b); !w) co_return w.error();
  auto r = co_await readBytes(s, 2);
  if (!r) co_return r.error();
  if ((*r)[0] != kUserPasswordVersion) co_return Error("invalid username/password version");
  if ((*r)[1] != 0) co_return Error("username/password authentication failed");
  co_return Result<void>{};
}

// The destination field of the connect request: an address literal as such, else the name.
Result<Bytes> destination(const Socks5Connect& rq) {
  Bytes b;
  std::error_code ec;
  auto ip = asio::ip::make_address(rq.targetHost, ec);
  // An IPv4 address written in IPv6-mapped form is sent as the four-byte kind, not as sixteen
  // bytes.
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (!ec && ip.is_v4()) {
    b.push_back(kAddrIPv4);
    auto a = ip.to_v4().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else if (!ec) {
    b.push_back(kAddrIPv6);
    auto a = ip.to_v6().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    // A name goes to the proxy unresolved, behind a one-byte length.
    if (rq.targetHost.size() > 255) return Error("FQDN too long");
    b.push_back(kAddrName);
    b.push_back(static_cast<std::uint8_t>(rq.targetHost.size()));
    b.insert(b.end(), rq.targetHost.begin(), rq.targetHost.end());
  }
  auto port = parseDecimalLength(rq.targetPort);
  if (!port || *port < 1 || *port > 0xffff) return Error("port number out of range " + rq.targetPort);
  // High byte first: port 443 is sent as 1, 187, since 1 * 256 + 187 = 443.
  b.push_back(static_cast<std::uint8_t>(*port >> 8));
  b.push_back(static_cast<std::uint8_t>(*port & 0xff));
  return b;
}

asio::awaitable<Result<void>> exchange(ByteStream& s, const Socks5Connect& rq) {
  // Done before the first write, so an overlong name or a bad port fails without the proxy having
  // received a byte.
  auto dst = destination(rq);
  if (!dst) co_return dst.error();

  Bytes greeting{kVersion};
  if (rq.hasCredentials) {
    // The number of methods comes before the methods: the greeting is 5, 2, 0, 2 with credentials
    // and 5, 1, 0 without.
    greeting.insert(greeting.end(), {2, kNoAuth, kUserPassword});
  } else {
    greeting.insert(greeting.end(), {1, kNoAuth});
  }
  if (auto w = co_await writeBytes(s, greeting); !w) co_return w.error();
  auto choice = co_await readBytes(s, 2);
  if (!choice) co_return choice.error();
  if ((*choice)[0] != kVersion) co_return Error("unexpected protocol version " + std::to_string((*choice)[0]));
  const std::uint8_t method = (*choice)[1];
  if (method == kNoAcceptable) co_return Error("no acceptable authentication methods");
  // Without credentials whatever the proxy picked is taken as needing nothing.
  if (rq.hasCredentials) {
    if (auto a = co_await authenticate(s, rq, method); !a) co_return a.error();
  }

  // The zero is the reserved byte; the address type that follows is the first byte of dst.
  Bytes req{kVersion, kCmdConnect, 0};
  req.insert(req.end(), dst->begin(), dst->end());
  if (auto w = co_await writeBytes(s, req); !w) co_return w.error();
  // The first four bytes have a fixed layout, and the last of them tells how long the remainder
  // is.
  auto reply = co_await readBytes(s, 4);
  if (!reply) co_return reply.error();
  const auto& h = *reply;
  if (h[0] != kVersion) co_return Error("unexpected protocol version " + std::to_string(h[0]));
  if (h[1] != 0) co_return Error("unknown error " + socks5ReplyText(h[1]));
  if (h[2] != 0) co_return Error("non-zero reserved field");
  // Counts what is still unread, so that no leftover is mistaken for the target's first bytes: 2 +
  // 4 = 6 for IPv4, 2 + 16 = 18 for IPv6, and 2 + 10 = 12 for a name of 10 bytes, whose length
  // byte has been read separately.
  std::size_t rest = 2;  // the bound port
  switch (h[3]) {
    case kAddrIPv4:
      rest += 4;
      break;
    case kAddrIPv6:
      rest += 16;
      break;
    case kAddrName: {
      auto len = co_await readBytes(s, 1);
      if (!len) co_return len.error();
      rest += (*len)[0];
      break;
    }
    default:
      co_return Error("unknown address type " + std::to_string(h[3]));
  }
  // The address the proxy bound for us tells us nothing we need.
  if (auto bound = co_await readBytes(s, rest); !bound) co_return bound.error();
  co_return Result<void>{};
}

}  // namespace

std::string socks5ReplyText(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

asio::awaitable<Result<void>> socks5Connect(ByteStream& s, const Socks5Connect& rq,
                                            std::shared_ptr<CancelSignal> cancel) {
  const std::string prefix = "socks connect tcp " + rq.proxyAddress + "->" + rq.targetAddress;
  // A request canceled beforehand sends nothing to the proxy.
  if (cancel && cancel->fired()) co_return cancel->reason().wrap(prefix);
  // The cancellation cuts the exchange's pending read or write; `||` returns only once the
  // exchange has ended, so the caller may close the connection at once.
  auto r = co_await (exchange(s, rq) || untilCanceled(cancel));
  // Index 1 means the cancellation wait finished first. The second test covers a cancellation that
  // fired just as the exchange ended: it wins even over a successful result, which is then
  // dropped.
  if (r.index() == 1 || (cancel && cancel->fired())) co_return cancel->reason().wrap(prefix);
  auto& res = std::get<0>(r);
  if (!res) co_return res.error().wrap(prefix);
  co_return Result<void>{};
}

}  // namespace quorvia
