/*
 * Turns arbitrary bytes into printable text for logs and error messages. A single loop,
 * appendEscaped, does the work for the four public functions, which differ only in whether they
 * add quotes and whether they cap the length. It copies printable ASCII straight through and sends
 * other bytes through the UTF-8 decoder and a Unicode category test to choose between keeping and
 * escaping them. The capped functions use the loop's count of consumed input bytes to report how
 * much was dropped.
 */
#include "http/quote.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <utf8proc.h>

namespace quorvia {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`, or returns -1 with
// len 1 for a byte that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF are not well-formed).
std::int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // Stays 1 on each failure path, so the caller escapes just this byte and tries again at the next
  // one.
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t need;
  std::int32_t cp;
  // Bounds for the second byte only. Narrowing them below rejects overlong forms (E0 80.., F0
  // 80..), surrogates (ED A0 80 would be U+D800) and values past U+10FFFF (F4 90..).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;  // cut short
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp;
}

bool isPrintable(std::int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` lower-case digits, highest first and zero-padded: 7 with two digits
// gives "07".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends the escaped form of `s` to `out`, the quote's own escapes for '"' and '\\' only when
// `quoted`, and stops before the escape that would take the appended part past `limit` bytes.
// Returns how many bytes of `s` were written.
std::size_t appendEscaped(std::string& out, std::string_view s, bool quoted, std::size_t limit) {
  // The limit counts only what this call appends, so an opening quote already in `out` is not
  // charged.
  const std::size_t base = out.size();
  // Fits the longest piece, \U plus eight digits.
  char esc[10];
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view piece;
    std::size_t len = 1;
    if (c >= 0x20 && c < 0x7F) {  // printable ASCII, the common case
      if (quoted && (c == '"' || c == '\\')) {
        esc[0] = '\\';
        esc[1] = static_cast<char>(c);
        piece = {esc, 2};
      } else {
        piece = s.substr(i, 1);
      }
    } else {
      const std::int32_t cp = decodeRune(s, i, len);
      std::string tmp;
      if (cp < 0) {
        tmp = "\\x";
        appendHex(tmp, c, 2);
      } else if (cp >= 0x80 && isPrintable(cp)) {
        tmp.assign(s.substr(i, len));
      } else {
        switch (cp) {
          case '\a': tmp = "\\a"; break;
          case '\b': tmp = "\\b"; break;
          case '\f': tmp = "\\f"; break;
          case '\n': tmp = "\\n"; break;
          case '\r': tmp = "\\r"; break;
          case '\t': tmp = "\\t"; break;
          case '\v': tmp = "\\v"; break;
          default:
            if (cp < 0x20 || cp == 0x7F) {
              tmp = "\\x";
              appendHex(tmp, static_cast<std::uint32_t>(cp), 2);
            } else if (cp < 0x10000) {
              tmp = "\\u";
              appendHex(tmp, static_cast<std::uint32_t>(cp), 4);
            } else {
              tmp = "\\U";
              appendHex(tmp, static_cast<std::uint32_t>(cp), 8);
            }
        }
      }
      // Copied because `piece` is used after `tmp` is destroyed.
      std::memcpy(esc, tmp.data(), tmp.size());
      piece = {esc, tmp.size()};
    }
    // Checked before appending, so an escape or multi-byte character goes in whole or not at all.
    if (out.size() - base + piece.size() > limit) return i;
    out.append(piece);
    i += len;
  }
  return i;
}

// No output size can exceed this, so the whole input is consumed and callers can ignore the
// returned count.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

void appendCutMarker(std::string& out, std::size_t leftOut) {
  if (leftOut == 0) return;
  out.append(" ... [");
  out.append(std::to_string(leftOut));
  out.append(" bytes left out]");
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true, kUnbounded);
  out.push_back('"');
  return out;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false, kUnbounded);
  return out;
}

std::string logText(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kLogValueLimit));
  // With 1023 letters and then a newline, the two-byte \n would reach 1025, so 1023 is returned
  // and the marker reports 1 byte.
  const std::size_t written = appendEscaped(out, s, false, kLogValueLimit);
  appendCutMarker(out, s.size() - written);
  return out;
}

std::string logQuote(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kLogValueLimit) + 2);
  out.push_back('"');
  const std::size_t written = appendEscaped(out, s, true, kLogValueLimit);
  out.push_back('"');
  appendCutMarker(out, s.size() - written);
  return out;
}

}  // namespace quorvia
