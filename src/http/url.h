#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace quorvia {

// A URL reference (RFC 3986) as the proxy uses it.
struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // e.g. "8080" for "localhost:8080" (a scheme with no host)
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // "host" or "host:port"; IPv6 literal in brackets; IDNA-converted
  std::string path;      // decoded
  std::string rawPath;   // the written spelling, kept only when it differs from escapePath(path)
  bool forceQuery = false;
  std::string rawQuery;  // after "?", without it, never decoded
  std::string fragment;  // decoded
  std::string rawFragment;
  // "scheme:/path" was written without "//", so toString() writes no empty authority.
  bool omitHost = false;

  // The escaped form of the path: rawPath when it is a valid spelling of path, otherwise the
  // standard encoding of path.
  std::string escapedPath() const;
  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  // Port text after the host's colon, or "".
  std::string port() const;
  bool isAbsolute() const { return !scheme.empty(); }

  // The whole reference written back out.
  std::string toString() const;
  // The same with a password in the user information replaced by passwordMask().
  std::string redacted() const;
};

// The fixed mask that stands for a password in log lines.
std::string_view passwordMask();

// The URL text as written, with the password of its user information (the text after the
// first colon of the user information, up to the "@" that ends it) replaced by passwordMask();
// everything else unchanged. Works on text that does not parse, so that a settings value can
// be logged whatever it holds. A value written "user:password@host:port" without "//" is
// masked as well.
std::string redactUrlPassword(std::string_view raw);

// Parses a URL reference. Errors read: parse "<raw>": <reason>, e.g.
//   parse "127.0.0.1:8080": first path segment in URL cannot contain colon
// A password in <raw> is masked as redactUrlPassword() does: error texts end up in log lines.
Result<Url> parseUrl(std::string_view raw);

// Parses a request target as it stands on a request line (absolute URL, "/path", "*" or
// authority for CONNECT when `isConnect`).
Result<Url> parseRequestTarget(std::string_view raw, bool isConnect = false);
// The same into `out`, whatever it held before.
Result<void> parseRequestTarget(std::string_view raw, bool isConnect, Url& out);
// True for a target "/..." without control bytes and without escapes: one that parses as a
// request target of any method but CONNECT, which needs no parse to be judged.
bool plainOriginForm(std::string_view target);

// Standard path encoding: letters, digits and "-._~$&+,/:;=@" stay, every other byte becomes
// %XX (upper-case hex).
std::string escapePath(std::string_view decodedPath);
// True when `written` is a valid spelling of `decoded` under the escaped-form rule.
bool validEncodedPath(std::string_view written, std::string_view decoded);
// Percent-decodes a path; errors for malformed escapes.
Result<std::string> unescapePath(std::string_view s);

// A URL's host split into the host part and the port after its colon (without the colon);
// the port only when it is a valid one, else "" and the whole text as the host part.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host);

// Converts a host name with non-ASCII characters to its ASCII (IDNA) form; ASCII stays exactly
// as written. An IPv6 literal in brackets, and a ":port" suffix, are kept.
Result<std::string> idnaToAscii(std::string_view host);

}  // namespace quorvia
