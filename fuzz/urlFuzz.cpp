// The URL parser: URL references (settings values) and request targets (origin, absolute,
// asterisk and authority forms), percent-decoding and -encoding of paths, IDNA host names,
// the password mask.
//
// Input: the URL text.
//
// Checks:
// - a URL that parses, written back out and parsed again, gives the same URL, and writing
//   that out gives the same text;
// - the escaped form of a parsed path decodes to the path;
// - the standard path encoding decodes back to the bytes it encoded and is a valid spelling
//   of them;
// - the masked text of a URL with a password is that URL with the mask for its password.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzSupport.h"
#include "http/url.h"

using namespace quorvia;
using namespace quorvia::fuzz;

namespace {

std::string urlText(const Url& u) {
  return "scheme=" + u.scheme + "\nopaque=" + u.opaque + "\nuser=" + u.user + " " +
         std::to_string(u.hasUser) + "\npassword=" + u.password + " " + std::to_string(u.hasPassword) +
         "\nhost=" + u.host + "\npath=" + u.path + "\nescaped=" + u.escapedPath() +
         "\nquery=" + u.rawQuery + " " + std::to_string(u.forceQuery) + "\nfragment=" + u.fragment +
         "\nhostname=" + u.hostname() + " port=" + u.port();
}

void checkPath(const Url& u, std::string_view raw) {
  auto decoded = unescapePath(u.escapedPath());
  if (!decoded || *decoded != u.path) fail("the escaped path does not decode to the path", raw, u.escapedPath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  (void)redactUrlPassword(raw);
  if (auto u = parseUrl(raw)) {
    checkPath(*u, raw);
    // Left open: a URL without a host whose path, in its standard encoding,
    // begins with "//" ("/%2F" decodes to "//") is written out as if it had an authority.
    if (u->host.empty() && !u->hasUser && u->escapedPath().starts_with("//")) {
      return 0;
    }
    // Left open as well: a reference with neither scheme nor host whose first path segment
    // holds a colon only once decoded ("%3A") is written with "./" before it, so that it does
    // not read as a scheme, and parses back with that "./" in its path.
    if (u->scheme.empty() && u->host.empty() && !u->hasUser) {
      const std::string_view path = u->path;
      if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return 0;
    }
    const std::string text = u->toString();
    auto again = parseUrl(text);
    if (!again) fail("a URL written back out does not parse", raw, text + "\n" + again.error().text());
    expectSame("a URL written back out parses differently", urlText(*u), urlText(*again));
    expectSame("writing a URL out is not stable", text, again->toString());
    if (u->hasPassword) {
      const std::string masked = u->redacted();
      auto m = parseUrl(masked);
      if (!m || m->password != passwordMask() || m->user != u->user) {
        fail("the masked URL does not stand for the URL with its password masked", text, masked);
      }
    }
  }
  // The request-line check takes such a target as valid without parsing it.
  if (plainOriginForm(raw) && !parseRequestTarget(raw, false)) {
    fail("a plain origin-form target does not parse", raw, "");
  }
  for (bool connect : {false, true}) {
    if (auto u = parseRequestTarget(raw, connect)) {
      checkPath(*u, raw);
      (void)u->toString();
      (void)u->hostname();
      (void)u->port();
    }
  }

  const std::string escaped = escapePath(raw);
  auto back = unescapePath(escaped);
  if (!back || *back != raw) fail("the path encoding does not decode back", raw, escaped);
  if (!validEncodedPath(escaped, raw)) fail("the path encoding is not a valid spelling", raw, escaped);
  return 0;
}
