#include "http/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <idn2.h>

#include "http/quote.h"

namespace quorvia {

namespace {

// The values index the rows of kEscapes, so a new mode needs kModes raised as well.
enum class Mode { Path, Host, Zone, UserPassword, Fragment };

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex accepted; any other byte gives a meaningless value.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Whether byte `c` must be percent-encoded in a component of kind `mode` (RFC 3986 section 2).
constexpr bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // sub-delims, plus ":" for the port and brackets for IP literals
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        // "/" stays as it is because the path is encoded as a whole, not segment by segment. "?"
        // would start the query.
        case Mode::Path: return c == '?';
        // These four would end the user name, the password or the whole authority when read back.
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment: return false;
        default: return true;
      }
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// shouldEscape as one table per mode: escaping runs for several paths of every request.
constexpr std::size_t kModes = 5;
constexpr auto kEscapes = [] {
  std::array<std::array<bool, 256>, kModes> t{};
  for (std::size_t m = 0; m < kModes; ++m) {
    for (int c = 0; c < 256; ++c) t[m][c] = shouldEscape(static_cast<unsigned char>(c), static_cast<Mode>(m));
  }
  return t;
}();

// Encodes byte by byte with upper-case hex, so a UTF-8 "é" becomes %C3%A9. A "%" is encoded too,
// in every mode: text that is already escaped would be escaped twice, and callers must pass the
// decoded form.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  const auto& escapes = kEscapes[static_cast<std::size_t>(mode)];
  // Nearly every text needs no escape at all: then it is copied in one piece.
  std::size_t plain = 0;
  while (plain < s.size() && !escapes[static_cast<unsigned char>(s[plain])]) ++plain;
  if (plain == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, plain));
  for (char ch : s.substr(plain)) {
    const auto c = static_cast<unsigned char>(ch);
    if (escapes[c]) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error escapeError(std::string_view bad) { return Error("invalid URL escape " + quote(bad)); }

// Decodes percent escapes; a "+" stays a "+" in every mode. Host and Zone also check which bytes
// may appear, raw or escaped, while the other modes accept any well-formed escape.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must be present: "%4" at the end of the text fails like "%zz". substr stops at
      // the end by itself, so the error shows what there is.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return escapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      const auto v = static_cast<unsigned char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                                unhex(static_cast<unsigned char>(s[i + 2])));
      // In a host an escape may only stand for a byte of a UTF-8 sequence (RFC 3986 section
      // 3.2.2), or for the "%" that introduces an IPv6 zone (RFC 6874); "%2F" must not smuggle
      // a path separator into a host name.
      if (mode == Mode::Host && v < 0x80 && esc != "%25") return escapeError(esc);
      // A zone takes the same bytes escaped as it takes raw: bytes of 0x80 and above stand
      // there as they are, and a URL written back out escapes them.
      if (mode == Mode::Zone && esc != "%25" && v != ' ' && v < 0x80 &&
          shouldEscape(v, Mode::Host)) {
        return escapeError(esc);
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass here, which lets an internationalised name reach idnaToAscii.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Only the form is checked, not the range. A lone ":" passes, with an empty port.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasCtlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

bool isAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Splits "scheme:rest". A leading digit or any byte outside the scheme alphabet before the
// first ":" means there is no scheme.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

// Checks and decodes "host", "host:port" or a bracketed IP literal, and returns it with port and
// brackets still in place.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
    // A zone follows its own escape rules, so the text is decoded in three slices:
    // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80" and gives
    // "[fe80::1%en0]:80".
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The last colon is the one that counts: whatever follows it must be digits or nothing.
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<void> parseAuthority(std::string_view authority, Url& u) {
  // The last "@" separates the two parts, so an earlier one belongs to the user information.
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  // A host that cannot be converted stays as written; dialling it then fails with the
  // resolver's report, which names the host.
  if (!isAscii(*host)) {
    if (auto ascii = idnaToAscii(*host)) host = std::move(*ascii);
  }
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  // Without a colon the position is npos and substr takes everything as the user name. hasPassword
  // keeps "u:@h" (empty password) apart from "u@h" (none).
  auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!user) return user.error();
  u.user = std::move(*user);
  u.hasUser = true;
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    u.password = std::move(*pass);
    u.hasPassword = true;
  }
  return {};
}

// Bytes a path holds the same escaped or not: no "%", and nothing escape() would encode.
constexpr auto kPlainPathBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    t[b] = b != '%' && !shouldEscape(b, Mode::Path);
  }
  return t;
}();

// Sets path to the decoded text, and rawPath to the written text only when that carries something
// the decoded form loses.
Result<void> setPath(Url& u, std::string_view written) {
  // Nearly every request path is written plainly: then it is its own decoded form and its own
  // escaped form, and the general route below (decode, encode again, compare) finds just that.
  if (std::all_of(written.begin(), written.end(),
                  [](char c) { return kPlainPathBytes[static_cast<unsigned char>(c)]; })) {
    u.path.assign(written);
    u.rawPath.clear();
    return {};
  }
  auto path = unescape(written, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  // "/a%20b" encodes back to itself, so rawPath stays empty. "/a%2Fb" decodes to "/a/b", which
  // encodes differently, so the written form is kept. "/a b" also differs, but a raw blank is not
  // valid in a path and rawPath is cleared.
  if (escapePath(u.path) != written && validEncodedPath(written, u.path)) {
    u.rawPath = std::string(written);
  } else {
    u.rawPath.clear();
  }
  return {};
}

// Keeps the written form whenever it differs from what escape() gives. There is no validity test
// here; urlText checks the raw form when it writes it.
Result<void> setFragment(Url& u, std::string_view written) {
  auto frag = unescape(written, Mode::Fragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  if (escape(u.fragment, Mode::Fragment) == written) {
    u.rawFragment.clear();
  } else {
    u.rawFragment = std::string(written);
  }
  return {};
}

// The grammar shared by URL references and request targets; `viaRequest` selects the stricter
// request-line rules (no relative references, "//x" is a path).
// Into `u`, which is cleared first: a request's URL is filled in place, its strings keeping the
// room they had, rather than built and moved through each layer.
Result<void> parseInto(std::string_view raw, bool viaRequest, Url& u) {
  // Every field must be reset here, or a reused Url would carry parts of the previous request. An
  // error later on leaves `u` partly filled.
  u.scheme.clear();
  u.opaque.clear();
  u.user.clear();
  u.password.clear();
  u.hasUser = false;
  u.hasPassword = false;
  u.host.clear();
  u.path.clear();
  u.rawPath.clear();
  u.forceQuery = false;
  u.rawQuery.clear();
  u.fragment.clear();
  u.rawFragment.clear();
  u.omitHost = false;
  if (hasCtlByte(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Error("empty url");
  if (raw == "*") {
    u.path = "*";
    return {};
  }

  auto split = splitScheme(raw);
  if (!split) return split.error();
  auto [scheme, rest] = *split;
  u.scheme.assign(scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // Without a slash after the scheme the rest is not split further: "mailto:x" has the opaque
      // part "x" and no host or path.
      u.opaque.assign(rest);
      return {};
    }
    if (viaRequest) return Error("invalid URI for request");
    // "host:port" without a scheme would otherwise read as a scheme "host" on re-parsing.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, u); !r) return r.error();
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }

  return setPath(u, rest);
}

Result<Url> parse(std::string_view raw, bool viaRequest) {
  Url u;
  if (auto r = parseInto(raw, viaRequest, u); !r) return r.error();
  return u;
}

Error parseError(std::string_view raw, const Error& cause) {
  return Error("parse " + quote(redactUrlPassword(raw)) + ": " + cause.text());
}

std::string userinfoText(const Url& u, std::string_view password) {
  std::string s = escape(u.user, Mode::UserPassword);
  if (u.hasPassword) {
    s.push_back(':');
    s += escape(password, Mode::UserPassword);
  }
  return s;
}

// Puts the parts back together in the order parseInto takes them apart. With `redact` set, the
// password is replaced by the fixed mask, which does not show its length.
std::string urlText(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).push_back(':');
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!(u.omitHost && u.host.empty() && !u.hasUser)) {
        if (!u.host.empty() || !u.path.empty() || u.hasUser) out += "//";
        if (u.hasUser) {
          if (redact && u.hasPassword) {
            out += escape(u.user, Mode::UserPassword);
            out.push_back(':');
            out += passwordMask();
          } else {
            out += userinfoText(u, u.password);
          }
          out.push_back('@');
        }
        if (!u.host.empty()) out += escape(u.host, Mode::Host);
      }
    }
    const std::string path = u.escapedPath();
    // Without this slash, host "h" and path "p" would run together as "hp".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read back as a scheme.
      const std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) out.append("?").append(u.rawQuery);
  if (!u.fragment.empty()) {
    out.push_back('#');
    bool rawOk = false;
    if (!u.rawFragment.empty()) {
      auto f = unescape(u.rawFragment, Mode::Fragment);
      // The raw form is used only while it still decodes to `fragment`, so a fragment changed
      // after parsing is encoded afresh.
      rawOk = f && *f == u.fragment;
    }
    out += rawOk ? u.rawFragment : escape(u.fragment, Mode::Fragment);
  }
  return out;
}

}  // namespace

std::string_view passwordMask() { return "xxxxx"; }

std::string redactUrlPassword(std::string_view raw) {
  std::size_t start = 0;
  if (auto split = splitScheme(raw); split && !split->first.empty()) {
    const std::size_t afterScheme = split->first.size() + 1;
    if (raw.substr(afterScheme).starts_with("//")) start = afterScheme + 2;
  } else if (raw.starts_with("//")) {
    start = 2;
  }
  // The authority ends at the first of these, so an "@" in a path or query is not taken for the
  // end of the user information.
  std::size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  const std::size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  // The search starts behind the scheme's "//", so the colon of "http:" is not mistaken for the
  // one before the password.
  const std::size_t colon = raw.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out += passwordMask();
  out += raw.substr(at);
  return out;
}

std::string Url::escapedPath() const {
  // path and rawPath can be changed separately. Checking them against each other here means that a
  // rawPath left over from an earlier path is ignored.
  if (!rawPath.empty() && validEncodedPath(rawPath, path)) return rawPath;
  // escapePath would turn the server-wide target "*" into "%2A".
  if (path == "*") return "*";
  return escapePath(path);
}

// Host part and ":port" part; the port part only when it is a valid one.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return {host.substr(0, colon), host.substr(colon + 1)};
  }
  return {host, {}};
}

std::string Url::hostname() const {
  std::string_view h = splitHostPort(host).first;
  // "[::1]:80" first loses its port and then its brackets, leaving "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const { return std::string(splitHostPort(host).second); }

std::string Url::toString() const { return urlText(*this, false); }

std::string Url::redacted() const { return urlText(*this, true); }

Result<Url> parseUrl(std::string_view raw) {
  // Cut at the first "#"; the part before it goes through parse, the part after it through
  // setFragment.
  const std::size_t hash = raw.find('#');
  // Control bytes are refused anywhere, the fragment included.
  if (hasCtlByte(raw)) return parseError(raw, Error("net/url: invalid control character in URL"));
  auto u = parse(raw.substr(0, hash), false);
  if (!u) return parseError(raw, u.error());
  if (hash != std::string_view::npos) {
    if (auto r = setFragment(*u, raw.substr(hash + 1)); !r) return parseError(raw, r.error());
  }
  return u;
}

Result<void> parseRequestTarget(std::string_view raw, bool isConnect, Url& out) {
  if (isConnect && !raw.starts_with('/')) {
    // An authority alone ("host:port"): read it as the authority of a URL, keep only that.
    if (auto r = parseInto("http://" + std::string(raw), true, out); !r) return parseError(raw, r.error());
    // The scheme served only to have the text read as an authority: "h:443" leaves the host
    // "h:443".
    out.scheme.clear();
    return {};
  }
  if (auto r = parseInto(raw, true, out); !r) return parseError(raw, r.error());
  return {};
}

Result<Url> parseRequestTarget(std::string_view raw, bool isConnect) {
  Url u;
  if (auto r = parseRequestTarget(raw, isConnect, u); !r) return r.error();
  return u;
}

// True for a target that starts with "/" and holds neither control bytes nor escapes. A "?" and
// bytes from 0x80 up do not rule it out; an empty target gives false.
bool plainOriginForm(std::string_view target) {
  if (!target.starts_with('/')) return false;
  return std::none_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '%';
  });
}

std::string escapePath(std::string_view decodedPath) { return escape(decodedPath, Mode::Path); }

// Both tests are needed: the alphabet check refuses bytes that have to be escaped, and the
// decoding refuses a broken "%" and a written form that belongs to another path.
bool validEncodedPath(std::string_view written, std::string_view decoded) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@[]/%";
  for (char c : written) {
    if (!isAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  auto d = unescape(written, Mode::Path);
  return d && *d == decoded;
}

Result<std::string> unescapePath(std::string_view s) { return unescape(s, Mode::Path); }

Result<std::string> idnaToAscii(std::string_view host) {
  if (isAscii(host) || host.starts_with('[')) return std::string(host);
  auto [name, port] = splitHostPort(host);
  std::string input(name);
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                reinterpret_cast<uint8_t**>(&out),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    return Error("idna: " + std::string(idn2_strerror(rc)) + " " + quote(input));
  }
  std::string result(out);
  idn2_free(out);
  // The mapping takes some characters to ASCII that belongs in no host name (a no-break space
  // becomes a space; a joiner vanishes and leaves a bracket behind): such a name does not
  // convert, as one the conversion refuses. A converted name holds letters, digits, hyphens,
  // dots and underscores alone.
  for (unsigned char c : result) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') {
      return Error("idna: the name maps to a character not allowed in a host " + quote(input));
    }
  }
  if (host.size() > name.size()) {
    result.push_back(':');
    result.append(port);
  }
  return result;
}

}  // namespace quorvia
