/*
 * Guesses a content type from the first bytes of a body. detectContentType runs a fixed sequence
 * of tests and returns at the first hit: HTML and XML starts after leading blanks, then binary
 * signatures at offset zero, with the MP4 rule between two tables. If none fits, a scan for
 * control bytes chooses between octet-stream and plain text. The order of the tests and of the
 * table rows is therefore part of the result.
 */
#include "http/sniff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace quorvia {

namespace {

constexpr std::size_t kSniffLen = 512;

using namespace std::string_view_literals;

bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// `pattern` and `mask` have the same length; a byte matches when (data & mask) == pattern.
// A pattern longer than the data never matches.
bool maskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  // This check also keeps the index within the data. The mask is not checked, so a mask shorter
  // than its pattern would be read past its end.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool exactMatch(std::string_view data, std::string_view pattern) { return data.starts_with(pattern); }

// An HTML start: letters without regard to case, and a blank or ">" right after, which must be
// present in the data too.
bool htmlMatch(std::string_view data, std::string_view pattern) {
  // One byte more than the pattern is needed, for the one that ends the tag name. "<b>" matches
  // "<B", but "<br>" does not, because "r" follows; it matches "<BR" instead.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Folds only where the pattern holds a letter, so "<", "!" and the space in "<!DOCTYPE HTML"
    // must match exactly.
    if (p >= 'A' && p <= 'Z' && d >= 'a' && d <= 'z') d = static_cast<unsigned char>(d - 32);
    if (p != d) return false;
  }
  char after = data[pattern.size()];
  return after == ' ' || after == '>';
}

// Checks for an ISO media file that begins with an "ftyp" box: a four-byte big-endian size, the
// tag, then four-byte brands. At least one brand has to start with "mp4".
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  const std::uint64_t boxSize = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The whole box must lie within the examined bytes, which keeps the loop below in range. A size
  // of 0 passes here but leaves the loop nothing to look at, so the result is false.
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a size of 24 the brands looked at sit at offsets 8, 16 and 20.
  for (std::uint64_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version of the major brand, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

constexpr std::string_view kHtmlPatterns[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

struct Exact {
  std::string_view pattern;
  std::string_view type;
};

// A zero mask byte means "any value here", and the pattern byte must then be zero as well, or the
// row could never match. The sv suffix on the rows matters: it keeps the literal's full length,
// where a plain C string would end at its first NUL.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Signatures matched at the very start, in the order they are tried before the MP4 rule. The
// order decides which type wins where a body fits several of them.
constexpr Masked kBeforeMp4[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
// Guards the hand-counted zeros: 34 ignored bytes followed by the two of "LP".
static_assert(kEotPattern.size() == 36 && kEotMask.size() == 36);

// Entry 0 has to stay webm: detectContentType tests it by index ahead of the "LP" rule and starts
// its loop at entry 1. Literals such as "\x00" "asm" are split because the "a" would otherwise be
// read as another hex digit of the escape.
constexpr Exact kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "application/wasm"},
};

// Control bytes that do not occur in text. Tab, line feed, form feed, carriage return and escape
// (0x1B) are left out, so text with terminal colour codes still counts as text.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::span<const char> bytes) {
  // A view of the caller's bytes, not a copy. The returned types are string literals and do not
  // depend on it.
  std::string_view data(bytes.data(), std::min(bytes.size(), kSniffLen));

  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWs(static_cast<unsigned char>(data[firstNonWs]))) {
    ++firstNonWs;
  }
  // Used for the HTML, XML and text tests only. The signature tables look at `data`, so a PNG with
  // a blank in front is not recognised as one.
  const std::string_view afterWs = data.substr(firstNonWs);

  for (auto p : kHtmlPatterns) {
    if (htmlMatch(afterWs, p)) return "text/html; charset=utf-8";
  }
  if (exactMatch(afterWs, "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& m : kBeforeMp4) {
    if (maskedMatch(data, m.pattern, m.mask)) return m.type;
  }
  if (mp4Match(data)) return "video/mp4";
  // Embedded OpenType is tried right after webm; its "LP" sits 34 bytes in.
  if (exactMatch(data, kAfterMp4[0].pattern)) return kAfterMp4[0].type;
  if (maskedMatch(data, kEotPattern, kEotMask)) return "application/vnd.ms-fontobject";
  for (std::size_t i = 1; i < std::size(kAfterMp4); ++i) {
    if (exactMatch(data, kAfterMp4[i].pattern)) return kAfterMp4[i].type;
  }
  // The skipped blanks need no look, since none of them is a binary byte. An empty or all-blank
  // body has nothing to scan and ends up as plain text.
  for (char c : afterWs) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quorvia
