#include "http/url.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

struct ParseRow {
  std::string raw;
  std::string scheme, opaque, user, password;
  bool hasPassword;
  std::string host, path, rawPath, rawQuery, fragment, escapedPath;
};

TEST(UrlParse, Components) {
  const ParseRow rows[] = {
      // raw, scheme, opaque, user, password, hasPassword, host, path, rawPath, rawQuery,
      // fragment, escapedPath
      {"http://example.com:8080/base?k=1", "http", "", "", "", false, "example.com:8080", "/base",
       "", "k=1", "", "/base"},
      {"HTTPS://Example.COM/", "https", "", "", "", false, "Example.COM", "/", "", "", "", "/"},
      {"http://[::1]:8080/x", "http", "", "", "", false, "[::1]:8080", "/x", "", "", "", "/x"},
      {"http://[fe80::1%25eth0]:8080/", "http", "", "", "", false, "[fe80::1%eth0]:8080", "/", "",
       "", "", "/"},
      {"http://bücher.example/", "http", "", "", "", false, "xn--bcher-kva.example", "/", "", "",
       "", "/"},
      {"http://b%C3%BCcher.example:81/", "http", "", "", "", false, "xn--bcher-kva.example:81",
       "/", "", "", "", "/"},
      {"http://user:p%40ss@proxy:3128", "http", "", "user", "p@ss", true, "proxy:3128", "", "", "",
       "", ""},
      {"socks5://alice@proxy", "socks5", "", "alice", "", false, "proxy", "", "", "", "", ""},
      {"http://u:@h", "http", "", "u", "", true, "h", "", "", "", "", ""},
      {"http://u:a:b@c@h/", "http", "", "u", "a:b@c", true, "h", "/", "", "", "", "/"},
      {"localhost:8080", "localhost", "8080", "", "", false, "", "", "", "", "", ""},
      {"http:///x", "http", "", "", "", false, "", "/x", "", "", "", "/x"},
      {"/a%2Fb", "", "", "", "", false, "", "/a/b", "/a%2Fb", "", "", "/a%2Fb"},
      {"http://h/x%41", "http", "", "", "", false, "h", "/xA", "/x%41", "", "", "/x%41"},
      {"http://h/a%2Fb|c", "http", "", "", "", false, "h", "/a/b|c", "", "", "", "/a/b%7Cc"},
      {"http://h/p?a=%zz;b", "http", "", "", "", false, "h", "/p", "", "a=%zz;b", "", "/p"},
      {"http://h/p#frag%20x", "http", "", "", "", false, "h", "/p", "", "", "frag x", "/p"},
      {"", "", "", "", "", false, "", "", "", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parseUrl(r.raw);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->opaque, r.opaque);
    EXPECT_EQ(u->user, r.user);
    EXPECT_EQ(u->hasUser, !r.user.empty());
    EXPECT_EQ(u->password, r.password);
    EXPECT_EQ(u->hasPassword, r.hasPassword);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->rawPath, r.rawPath);
    EXPECT_EQ(u->rawQuery, r.rawQuery);
    EXPECT_EQ(u->fragment, r.fragment);
    EXPECT_EQ(u->escapedPath(), r.escapedPath);
  }
}

TEST(UrlParse, HostnamePortAndQueryFlag) {
  struct Row {
    std::string raw, hostname, port;
  } rows[] = {
      {"http://example.com:8080/", "example.com", "8080"},
      {"http://example.com/", "example.com", ""},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[::1]/", "::1", ""},
      {"http://[fe80::1%25eth0]:81/", "fe80::1%eth0", "81"},
      {"http://h:/", "h", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parseUrl(r.raw);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->hostname(), r.hostname);
    EXPECT_EQ(u->port(), r.port);
  }
  auto u = parseUrl("http://h/p?");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->forceQuery);
  EXPECT_EQ(u->rawQuery, "");
}

TEST(UrlParse, Errors) {
  struct Row {
    std::string raw, text;
  } rows[] = {
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%zz/", R"(parse "http://h%zz/": invalid URL escape "%zz")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://a%2Fb/", R"(parse "http://a%2Fb/": invalid URL escape "%2F")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/#\x7f", R"(parse "http://h/#\x7f": net/url: invalid control character in URL)"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://h:8080x", R"(parse "http://h:8080x": invalid port ":8080x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://u%zz:p@h/", R"(parse "http://u%zz:xxxxx@h/": invalid URL escape "%zz")"},
      {"http://u<x@h/", R"(parse "http://u<x@h/": net/url: invalid userinfo)"},
      {"http://h/p#%zz", R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
      // The password never reaches an error text in the clear.
      {"http://u:secret@h:x/", R"(parse "http://u:xxxxx@h:x/": invalid port ":x" after host)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parseUrl(r.raw);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text(), r.text);
  }
}

TEST(UrlParse, RequestTargets) {
  struct Row {
    std::string raw;
    bool connect;
    std::string scheme, host, path, rawQuery, escapedPath;
  } rows[] = {
      {"*", false, "", "", "*", "", "*"},
      {"/path?a=1;b=%zz&c", false, "", "", "/path", "a=1;b=%zz&c", "/path"},
      {"/x%41?q", false, "", "", "/xA", "q", "/x%41"},
      {"//foo/bar", false, "", "", "//foo/bar", "", "//foo/bar"},
      {"/a#b", false, "", "", "/a#b", "", "/a%23b"},
      {"http://Example.com:81/x?y", false, "http", "Example.com:81", "/x", "y", "/x"},
      {"http://example.com", false, "http", "example.com", "", "", ""},
      {"example.com:443", true, "", "example.com:443", "", "", ""},
      {"[::1]:443", true, "", "[::1]:443", "", "", ""},
      {"/p", true, "", "", "/p", "", "/p"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parseRequestTarget(r.raw, r.connect);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->rawQuery, r.rawQuery);
    EXPECT_EQ(u->escapedPath(), r.escapedPath);
  }

  struct ErrRow {
    std::string raw;
    bool connect;
    std::string text;
  } errors[] = {
      {"", false, R"(parse "": empty url)"},
      {"foo", false, R"(parse "foo": invalid URI for request)"},
      {"/%zz", false, R"(parse "/%zz": invalid URL escape "%zz")"},
      {"/a b\r", false, R"(parse "/a b\r": net/url: invalid control character in URL)"},
      {"host:port", true, R"(parse "host:port": invalid port ":port" after host)"},
  };
  for (const auto& r : errors) {
    SCOPED_TRACE(r.raw);
    auto u = parseRequestTarget(r.raw, r.connect);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text(), r.text);
  }
}

TEST(Url, RequestTargetInPlaceAndThePlainShortcut) {
  // A URL filled in place keeps nothing of what it held before.
  Url u;
  ASSERT_TRUE(parseRequestTarget("http://user:pw@example.com:81/a%2Fb?q#", false, u).ok());
  ASSERT_TRUE(parseRequestTarget("/p", false, u).ok());
  const auto fresh = parseRequestTarget("/p", false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(u.toString(), fresh->toString());
  EXPECT_FALSE(u.hasUser);
  EXPECT_TRUE(u.host.empty());
  EXPECT_TRUE(u.rawPath.empty());
  EXPECT_FALSE(parseRequestTarget("/%zz", false, u).ok());

  struct Row {
    const char* target;
    bool plain;
  } rows[] = {{"/", true},          {"/a/b?c=d&e", true}, {"//x", true},  {"/a b", true},
              {"/\xff", true},     {"/%41", false},      {"/a\tb", false}, {"/\x7f", false},
              {"*", false},         {"http://h/", false}, {"", false},     {"h:1", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(plainOriginForm(r.target), r.plain) << r.target;
    if (r.plain) EXPECT_TRUE(parseRequestTarget(r.target, false).ok()) << r.target;
  }
}

TEST(UrlText, ToStringAndRedacted) {
  struct Row {
    std::string raw, text, redacted;
  } rows[] = {
      {"http://user:secret@proxy:3128/p?q=1#f", "http://user:secret@proxy:3128/p?q=1#f",
       "http://user:xxxxx@proxy:3128/p?q=1#f"},
      {"http://u:p%40ss@h", "http://u:p%40ss@h", "http://u:xxxxx@h"},
      {"http://alice@proxy", "http://alice@proxy", "http://alice@proxy"},
      {"localhost:8080", "localhost:8080", "localhost:8080"},
      {"http:/x", "http:/x", "http:/x"},
      {"http:///x", "http:///x", "http:///x"},
      {"http://[fe80::1%25eth0]:8080/", "http://[fe80::1%25eth0]:8080/",
       "http://[fe80::1%25eth0]:8080/"},
      // A zone byte above 0x7F is written escaped, and the escape reads back.
      {"http://[fe80::1%25e\xa3]/", "http://[fe80::1%25e%A3]/", "http://[fe80::1%25e%A3]/"},
      {"http://[fe80::1%25e%A3]/", "http://[fe80::1%25e%A3]/", "http://[fe80::1%25e%A3]/"},
      {"http://h/a%2Fb?k=%zz", "http://h/a%2Fb?k=%zz", "http://h/a%2Fb?k=%zz"},
      {"http://h/p?", "http://h/p?", "http://h/p?"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/",
       "http://xn--bcher-kva.example/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parseUrl(r.raw);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->toString(), r.text);
    EXPECT_EQ(u->redacted(), r.redacted);
  }
}

TEST(UrlText, RedactPasswordInRawText) {
  struct Row {
    std::string raw, redacted;
  } rows[] = {
      {"http://u:secret@h:1", "http://u:xxxxx@h:1"},
      {"socks5://u:p:q@h", "socks5://u:xxxxx@h"},
      {"http://u:p@ss@h/x", "http://u:xxxxx@h/x"},
      {"https://u:s@[::1", "https://u:xxxxx@[::1"},  // does not parse, still masked
      {"u:secret@proxy:3128", "u:xxxxx@proxy:3128"},
      {"//u:pw@h", "//u:xxxxx@h"},
      {"http://u@h", "http://u@h"},
      {"http://h/p@x:y", "http://h/p@x:y"},  // "@" in the path is not user information
      {"http://h:80?a:b@c", "http://h:80?a:b@c"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(redactUrlPassword(r.raw), r.redacted) << r.raw;
  }
}

TEST(UrlPath, EscapedForm) {
  struct EscRow {
    std::string decoded, escaped;
  } esc[] = {
      {"/a b", "/a%20b"},
      {"/a/b|c", "/a/b%7Cc"},
      {"/$&+,:;=@-._~", "/$&+,:;=@-._~"},
      {"/é", "/%C3%A9"},
      {"/?#[]!'()*%\"", "/%3F%23%5B%5D%21%27%28%29%2A%25%22"},
      {"", ""},
  };
  for (const auto& r : esc) EXPECT_EQ(escapePath(r.decoded), r.escaped) << r.decoded;

  struct ValidRow {
    std::string written, decoded;
    bool valid;
  } valid[] = {
      {"/x%41", "/xA", true},
      {"/a%2Fb", "/a/b", true},
      {"/[a]!'()*", "/[a]!'()*", true},
      {"/a%2fb", "/a/b", true},
      {"/a%2Fb|c", "/a/b|c", false},  // "|" is outside the kept set
      {"/x%4", "/x%4", false},
      {"/x%41", "/x%41", false},  // does not decode to the path
      {"/a b", "/a b", false},
  };
  for (const auto& r : valid) {
    EXPECT_EQ(validEncodedPath(r.written, r.decoded), r.valid) << r.written;
  }

  Url u;
  u.path = "/a/b";
  u.rawPath = "/a%2Fb";
  EXPECT_EQ(u.escapedPath(), "/a%2Fb");
  u.rawPath = "/a%2Fc";  // stale spelling of another path: ignored
  EXPECT_EQ(u.escapedPath(), "/a/b");

  auto d = unescapePath("/a%2Fb%C3%A9");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/a/bé");
  auto bad = unescapePath("/%g1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), R"(invalid URL escape "%g1")");
}

TEST(UrlHost, IdnaToAscii) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example:8080", "xn--bcher-kva.example:8080"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"Example.COM:80", "Example.COM:80"},  // ASCII stays as written
      {"[::1]:80", "[::1]:80"},
  };
  for (const auto& r : rows) {
    auto a = idnaToAscii(r.in);
    ASSERT_TRUE(a.ok()) << r.in << ": " << a.error().text();
    EXPECT_EQ(*a, r.out);
  }

  // A name IDNA refuses (a symbol) fails to convert; the parser then keeps the host as written
  // and the later lookup reports it.
  EXPECT_FALSE(idnaToAscii("\u2603.net").ok());
  auto u = parseUrl("http://\u2603.net:81/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "\u2603.net:81");
  // So does one the mapping would take to a character no host holds (a no-break space to a
  // space): written out, the URL must parse again.
  EXPECT_FALSE(idnaToAscii("a\u00a0b.net").ok());
  EXPECT_FALSE(idnaToAscii("\u034f[").ok());  // the joiner maps to nothing, the bracket stays
  auto nbsp = parseUrl("//\u00a0");
  ASSERT_TRUE(nbsp.ok());
  EXPECT_EQ(nbsp->host, "\u00a0");
  auto again = parseUrl(nbsp->toString());
  ASSERT_TRUE(again.ok()) << nbsp->toString() << ": " << again.error().text();
  EXPECT_EQ(again->host, "\u00a0");
}

}  // namespace
}  // namespace quorvia
