#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvia {

namespace fieldNameDetail {

// The first min(n, 8) bytes at `p` as one number, the first byte lowest and missing bytes zero,
// in at most two loads: names are short, and a byte at a time costs a loop turn each.
inline std::uint64_t leadBytes(const char* p, std::size_t n) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    // Two loads that overlap in the middle: the bytes they share are the same.
    std::uint32_t front, back;
    std::memcpy(&front, p, 4);
    std::memcpy(&back, p + n - 4, 4);
    w = front | (static_cast<std::uint64_t>(back) << (8 * (n - 4)));
  } else {
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return w;
}

// "A" to "Z" in each byte of `x` to lower case, all eight at once; every other byte, those at
// 0x80 and above included, stays. No sum below carries into the next byte: each adds at most
// 0x3f to seven bits.
inline std::uint64_t foldUpperCase(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t low7 = x & (0x7f * kOnes);
  const std::uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  const std::uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = atLeastA & ~aboveZ & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

}  // namespace fieldNameDetail

// The length and the first seven bytes of a field name folded to lower case. Most name
// comparisons are decided by this one number; for a name written in the code the compiler
// works it out.
constexpr std::uint64_t fieldKey(std::string_view name) {
  std::uint64_t k = static_cast<std::uint64_t>(name.size() & 0xff) << 56;
  if (!std::is_constant_evaluated()) {
    using namespace fieldNameDetail;
    return k | (foldUpperCase(leadBytes(name.data(), name.size())) & 0x00ffffffffffffffull);
  }
  const std::size_t n = name.size() < 7 ? name.size() : 7;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    k |= static_cast<std::uint64_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) << (8 * i);
  }
  return k;
}

// Field names that heads carry all the time or that the proxy itself looks at. A head's field
// knows which of them it is, so that its name needs no copy and no case folding, and so that
// code deciding on several names at once (hop-by-hop removal, the answer's own fields) looks at
// one small number per field instead of comparing texts.
enum class FieldId : std::uint8_t {
  kOther = 0,
  kAccept,
  kAcceptCharset,
  kAcceptEncoding,
  kAcceptLanguage,
  kAcceptRanges,
  kAge,
  kAllow,
  kAuthorization,
  kCacheControl,
  kConnection,
  kContentDisposition,
  kContentEncoding,
  kContentLanguage,
  kContentLength,
  kContentLocation,
  kContentRange,
  kContentType,
  kCookie,
  kDate,
  kEtag,
  kExpect,
  kExpires,
  kForwarded,
  kHost,
  kIfMatch,
  kIfModifiedSince,
  kIfNoneMatch,
  kIfRange,
  kIfUnmodifiedSince,
  kKeepAlive,
  kLastModified,
  kLink,
  kLocation,
  kOrigin,
  kPragma,
  kProxyAuthenticate,
  kProxyAuthorization,
  kProxyConnection,
  kRange,
  kReferer,
  kRetryAfter,
  kSecWebsocketAccept,
  kSecWebsocketExtensions,
  kSecWebsocketKey,
  kSecWebsocketProtocol,
  kSecWebsocketVersion,
  kServer,
  kSetCookie,
  kTe,
  kTrailer,
  kTransferEncoding,
  kUpgrade,
  kUserAgent,
  kVary,
  kVia,
  kWwwAuthenticate,
  kXForwardedFor,
  kXForwardedHost,
  kXForwardedProto,
  kXRealIp,
  kXRequestedWith,
  kCount
};

// Indexed by FieldId, in the spelling a head's names are stored in ("content-type" becomes
// "Content-Type").
inline constexpr std::array<std::string_view, static_cast<std::size_t>(FieldId::kCount)>
    kFieldNames = {"",
                   "Accept",
                   "Accept-Charset",
                   "Accept-Encoding",
                   "Accept-Language",
                   "Accept-Ranges",
                   "Age",
                   "Allow",
                   "Authorization",
                   "Cache-Control",
                   "Connection",
                   "Content-Disposition",
                   "Content-Encoding",
                   "Content-Language",
                   "Content-Length",
                   "Content-Location",
                   "Content-Range",
                   "Content-Type",
                   "Cookie",
                   "Date",
                   "Etag",
                   "Expect",
                   "Expires",
                   "Forwarded",
                   "Host",
                   "If-Match",
                   "If-Modified-Since",
                   "If-None-Match",
                   "If-Range",
                   "If-Unmodified-Since",
                   "Keep-Alive",
                   "Last-Modified",
                   "Link",
                   "Location",
                   "Origin",
                   "Pragma",
                   "Proxy-Authenticate",
                   "Proxy-Authorization",
                   "Proxy-Connection",
                   "Range",
                   "Referer",
                   "Retry-After",
                   "Sec-Websocket-Accept",
                   "Sec-Websocket-Extensions",
                   "Sec-Websocket-Key",
                   "Sec-Websocket-Protocol",
                   "Sec-Websocket-Version",
                   "Server",
                   "Set-Cookie",
                   "Te",
                   "Trailer",
                   "Transfer-Encoding",
                   "Upgrade",
                   "User-Agent",
                   "Vary",
                   "Via",
                   "Www-Authenticate",
                   "X-Forwarded-For",
                   "X-Forwarded-Host",
                   "X-Forwarded-Proto",
                   "X-Real-Ip",
                   "X-Requested-With"};

// A bit per id, for sets of names; every id fits.
static_assert(static_cast<std::size_t>(FieldId::kCount) <= 64);
constexpr std::uint64_t fieldBit(FieldId id) { return std::uint64_t{1} << static_cast<unsigned>(id); }

constexpr std::string_view fieldName(FieldId id) { return kFieldNames[static_cast<std::size_t>(id)]; }

namespace fieldNameDetail {

constexpr std::size_t kIds = static_cast<std::size_t>(FieldId::kCount);
constexpr std::size_t kTailWords = 3;  // a name of up to 7 + 24 bytes

// The spelling canonicalHeaderName gives: the table's names are handed out in its place.
constexpr bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool wellFormed() {
  for (std::size_t i = 1; i < kIds; ++i) {
    const std::string_view n = kFieldNames[i];
    if (n.empty() || n.size() > 7 + 8 * kTailWords || !isCanonical(n)) return false;
    for (char c : n) {
      if (!isLetter(c) && c != '-') return false;
    }
    for (std::size_t j = 1; j < i; ++j) {
      if (n == kFieldNames[j]) return false;
    }
  }
  return true;
}
static_assert(wellFormed());

// Up to eight bytes of `s` from `at` on as one number, the first in the lowest byte; bytes past
// the end are zero.
constexpr std::uint64_t word(std::string_view s, std::size_t at) {
  if (!std::is_constant_evaluated()) return leadBytes(s.data() + at, s.size() - at);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && at + i < s.size(); ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return w;
}

// The bytes past the seventh are compared a word at a time: a byte of a name matches a letter
// when, with the 0x20 bit set, it is the lower-case letter; it matches "-" only as itself.
struct Entry {
  std::uint64_t key = 0;
  std::uint8_t size = 0;
  std::array<std::uint64_t, kTailWords> lower{};
  std::array<std::uint64_t, kTailWords> caseBit{};
};

// Open addressing over the keys: a name is found in one or two probes, each a compare of one
// number.
constexpr std::size_t kSlots = 256;
constexpr std::size_t slotOf(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
}

struct Table {
  std::array<std::uint8_t, kSlots> slot{};  // ids; 0 for an empty slot
  std::array<Entry, kIds> entry{};
};

constexpr Table makeTable() {
  Table t;
  for (std::size_t i = 1; i < kIds; ++i) {
    const std::string_view n = kFieldNames[i];
    Entry& e = t.entry[i];
    e.key = fieldKey(n);
    e.size = static_cast<std::uint8_t>(n.size());
    for (std::size_t at = 7, w = 0; at < n.size(); at += 8, ++w) {
      for (std::size_t b = 0; b < 8 && at + b < n.size(); ++b) {
        const char c = n[at + b];
        const auto lower = static_cast<unsigned char>(isLetter(c) ? (c | 0x20) : c);
        e.lower[w] |= static_cast<std::uint64_t>(lower) << (8 * b);
        if (isLetter(c)) e.caseBit[w] |= std::uint64_t{0x20} << (8 * b);
      }
    }
    std::size_t s = slotOf(e.key);
    while (t.slot[s] != 0) s = (s + 1) % kSlots;
    t.slot[s] = static_cast<std::uint8_t>(i);
  }
  return t;
}

inline constexpr Table kTable = makeTable();

}  // namespace fieldNameDetail

// Which listed name `name` is, ASCII case ignored; kOther for any other. `key` is
// fieldKey(name).
constexpr FieldId fieldIdOf(std::string_view name, std::uint64_t key) {
  using namespace fieldNameDetail;
  for (std::size_t s = slotOf(key);; s = (s + 1) % kSlots) {
    const std::uint8_t id = kTable.slot[s];
    if (id == 0) return FieldId::kOther;
    const Entry& e = kTable.entry[id];
    if (e.key != key || e.size != name.size()) continue;
    bool same = true;
    for (std::size_t at = 7, w = 0; at < name.size(); at += 8, ++w) {
      if ((word(name, at) | e.caseBit[w]) != e.lower[w]) {
        same = false;
        break;
      }
    }
    if (same) return static_cast<FieldId>(id);
  }
}
constexpr FieldId fieldIdOf(std::string_view name) { return fieldIdOf(name, fieldKey(name)); }

// The bits of the well-known names among `names`.
template <std::size_t N>
constexpr std::uint64_t fieldBits(const std::string_view (&names)[N]) {
  std::uint64_t bits = 0;
  for (auto n : names) bits |= fieldIdOf(n) == FieldId::kOther ? 0 : fieldBit(fieldIdOf(n));
  return bits;
}

}  // namespace quorvia
