#include "check/configCheck.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "ProxyApplication.h"
#include "common/strand.h"
#include "common/sysError.h"
#include "http/cancelSignal.h"
#include "http/endpointText.h"
#include "http/quote.h"
#include "http/url.h"
#include "listener/listenSocket.h"
#include "upstream/connectMethod.h"
#include "upstream/connectTunnel.h"
#include "upstream/dialer.h"
#include "upstream/socks5.h"
#include "upstream/tlsClient.h"
#include "upstream/tlsOverStream.h"
#include "upstream/transport.h"
#include "upstream/upstreamProxy.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;

// The keys start-up reads; every other key is stored and never looked at.
constexpr std::string_view kKnownKeys[] = {"proxyPort", "serverUrl", "httpProxyUrl"};
// Start-up reads lines through a buffer of this size and takes each piece as a line.
constexpr std::size_t kLineBuffer = 4096;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The online part ends here at the latest. Connecting has 30 s of its own; a TLS handshake and
// a tunnel request have no limit in the proxy, where only the client's leaving ends them.
constexpr auto kOnlineLimit = 40s;

// Everything goes to standard output at once, in order; problems are counted for the verdict.
class Report {
 public:
  void info(const std::string& text) { print(text); }
  void ok(const std::string& text) { print("ok: " + text); }
  void problem(const std::string& text) {
    print("problem: " + text);
    ++problems_;
  }
  // Worth mending, but the proxy serves as configured all the same.
  void warning(const std::string& text) {
    print("warning: " + text);
    ++warnings_;
  }
  void hint(const std::string& text) { print("  " + text); }
  int problems() const { return problems_; }
  int warnings() const { return warnings_; }

 private:
  static void print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }
  int problems_ = 0;
  int warnings_ = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace) from `a` to `b`, ASCII case ignored: a key that differs from a
// known one only in case is the typo most often made, and is still the key meant.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t replace = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key that `word` most resembles within `maxEdits`, or "".
std::string_view nearestKey(std::string_view word, std::size_t maxEdits) {
  std::string_view best;
  std::size_t bestDistance = maxEdits + 1;
  for (auto known : kKnownKeys) {
    std::size_t d = editDistance(word, known);
    if (d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  }
  return best;
}

bool isKnownKey(std::string_view key) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
}

// A line that start-up ignores or reads otherwise than it looks is a warning: the value checks
// say what it costs. It is a problem when it looks like a setting that the file then lacks,
// since an upstream proxy left out that way is bypassed without a word.
void checkPiece(std::size_t number, std::string_view piece, const Settings& settings, Report& r) {
  auto report = [&](std::string_view meant, const std::string& text) {
    if (!meant.empty() && !settings.contains(std::string(meant))) {
      r.problem(text + "; " + std::string(meant) + " is not set");
    } else {
      r.warning(text);
    }
  };
  using Kind = SettingsLine::Kind;
  const SettingsLine line = splitSettingsLine(piece);
  const std::string where = "line " + std::to_string(number) + ": ";
  switch (line.kind) {
    case Kind::Blank:
    case Kind::EmptyValue:  // "httpProxyUrl=" is how the example file leaves a setting out
      return;
    case Kind::EmptyKey:
      r.warning(where + "nothing before \"=\", so the line is ignored");
      return;
    case Kind::NoEquals: {
      // Prose lines are lines without "=" too (the example file explains itself with them):
      // only one that begins with a key is a setting gone wrong, like "proxyPort: 27099".
      // The line itself is not shown: it may hold a password.
      auto word = line.text.substr(0, line.text.find_first_of(" \t:"));
      if (auto key = nearestKey(word, 1); !key.empty())
        report(key, where + "no \"=\", so the line is ignored (a setting is written " + std::string(key) + "=VALUE)");
      return;
    }
    case Kind::Pair:
      break;
  }
  std::string_view key = line.key;
  if (isKnownKey(key) || key.front() == '#') return;  // "#" in front: left out on purpose
  const bool mark = number == 1 && key.starts_with(kByteOrderMark);
  if (mark) key.remove_prefix(kByteOrderMark.size());
  auto near = nearestKey(key, 3);
  // Prose with an "=" in it (the example file has such a line) is no key either: a key holds no
  // blank, unless it is a known key with blanks in it.
  if (near.empty() && key.find_first_of(" \t") != std::string_view::npos) return;
  report(near, where + "unknown key " + quote(line.key) + ", ignored" +
                   (near.empty() ? std::string() : " (did you mean " + std::string(near) + "?)"));
  if (mark) r.hint("the file begins with a byte-order mark, which start-up reads as part of the first key: save it without one");
}

// Names the lines start-up ignores or reads otherwise than they look.
void checkLines(std::string_view content, const Settings& settings, Report& r) {
  std::size_t number = 0;
  while (!content.empty()) {
    auto end = std::min(content.find('\n'), content.size());
    std::string_view line = content.substr(0, end);
    content.remove_prefix(std::min(end + 1, content.size()));
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kLineBuffer)
      r.warning("line " + std::to_string(number) + ": longer than 4096 bytes, so start-up reads it as " +
                std::to_string((line.size() + kLineBuffer - 1) / kLineBuffer) + " lines, the first cut at byte 4096");
    for (std::size_t at = 0; at < line.size(); at += kLineBuffer) checkPiece(number, line.substr(at, kLineBuffer), settings, r);
  }
}

std::string blanksRemoved(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The line the proxy's log would show for a problem, so that it can be looked up there.
void logHint(const std::string& line, Report& r) { r.hint("the log would show: " + line); }

void commentHint(const std::string& raw, Report& r) {
  if (raw.find('#') != std::string::npos)
    r.hint("the file has no comments: a \"#\" and what follows it are part of the value (blanks removed)");
}

// Hints for a URL that did not come out as meant; `text` may hold a password.
void urlHints(const std::string& text, const Url* parsed, Report& r) {
  if (text.starts_with('"') || text.starts_with('\''))
    r.hint("the quotes are part of the value: write it without them");
  else if (text.find("://") == std::string::npos)
    r.hint("write the scheme in front, e.g. http://" + redactUrlPassword(text) +
           (parsed && !parsed->scheme.empty() && parsed->host.empty()
                ? " (as written, " + quote(parsed->scheme) + " reads as the scheme)"
                : ""));
}

void checkPort(const std::string& raw, Report& r) {
  const std::string port = blanksRemoved(raw);
  if (port.empty()) {
    r.info("proxyPort:    (not set)");
    r.problem("proxyPort is not set: the proxy would listen on a port the system picks, and nothing says which");
    return;
  }
  r.info("proxyPort:    " + port);
  auto number = parseListenPort(port);
  if (!number) {
    r.problem("proxyPort is neither a port number nor a service name: the proxy would end at start-up");
    logHint("Start server err: listen tcp: " + number.error().text(), r);
    commentHint(raw, r);
  } else if (number.value() == 0) {
    r.problem("proxyPort 0: the proxy would listen on a port the system picks, and nothing says which");
  } else if (std::to_string(number.value()) != port) {
    r.info("              the service name of port " + std::to_string(number.value()));
  }
}

// The server URL as the forwarding handler takes it, and its target address.
struct Target {
  Url url;
  std::string address;
};

std::optional<Target> checkServerUrl(const std::string& raw, Report& r) {
  const std::string text = blanksRemoved(raw);
  const std::string answers502 = ": the proxy would answer every request with 502";
  if (text.empty()) {
    r.info("serverUrl:    (not set)");
    r.problem("serverUrl is not set" + answers502);
    return std::nullopt;
  }
  auto url = parseUrl(text);
  if (!url) {
    r.info("serverUrl:    " + redactUrlPassword(text));
    r.problem("serverUrl does not parse" + answers502);
    logHint("targetUrl err: " + url.error().text(), r);
    urlHints(text, nullptr, r);
    return std::nullopt;
  }
  r.info("serverUrl:    " + url->redacted());
  // The upstream transport's own checks, which every request would fail.
  std::string refusal;
  if (url->scheme != "http" && url->scheme != "https") {
    refusal = "unsupported protocol scheme " + quote(url->scheme);
  } else if (url->host.empty()) {
    refusal = "http: no Host in request URL";
  }
  auto address = refusal.empty() ? targetAddress(url.value()) : Result<std::string>(Error(refusal));
  if (!address) {
    r.problem("serverUrl is not an http:// or https:// URL with a host" + answers502);
    logHint("http: proxy error: " + address.error().text(), r);
    urlHints(text, &url.value(), r);
    return std::nullopt;
  }
  std::string base = url->escapedPath();
  r.info("              " + url->scheme + ", server " + address.value() +
         (base.empty() || base == "/" ? std::string() : ", base path " + base));
  return Target{std::move(url.value()), std::move(address.value())};
}

// The upstream proxy the proxy would go through: its URL text (what the transport is given)
// and what it names.
struct ProxyChoice {
  std::string text;
  UpstreamProxy proxy;
};

std::optional<ProxyChoice> checkProxyUrl(const std::string& raw, Report& r) {
  const std::string text = blanksRemoved(raw);
  if (text.empty()) {
    r.info("httpProxyUrl: (not set): connections go straight to the server");
    return std::nullopt;
  }
  auto url = parseUrl(text);
  if (!url) {
    r.info("httpProxyUrl: " + redactUrlPassword(text));
    r.problem("httpProxyUrl does not parse: the proxy would connect straight to the server, bypassing the upstream proxy");
    logHint("httpProxyUrl解析失败，将不使用上游代理: " + url.error().text(), r);
    urlHints(text, nullptr, r);
    return std::nullopt;
  }
  const UpstreamProxy proxy = upstreamProxyOf(url.value());
  r.info("httpProxyUrl: " + url->redacted());
  const char* kind = proxy.kind == ProxyKind::Socks5  ? "SOCKS5 proxy"
                     : proxy.kind == ProxyKind::Https ? "HTTP proxy over TLS"
                                                      : "HTTP proxy";
  // The user name is shown, as in the log's start-up line; the password never.
  std::string credentials = !proxy.hasCredentials ? "no credentials"
                            : url->hasPassword    ? "credentials: user " + quote(proxy.user) + " and a password"
                                                  : "credentials: user " + quote(proxy.user) + ", no password";
  r.info("              " + std::string(kind) + " " + proxy.address() + ", " + credentials);

  const bool knownScheme = url->scheme == "http" || url->scheme == "https" || url->scheme == "socks5";
  if (!knownScheme || proxy.host.empty()) {
    std::string why = url->scheme.empty() ? "has no scheme"
                      : !knownScheme      ? "has the scheme " + quote(url->scheme) + ", not http, https or socks5"
                                          : "names no host";
    const bool unreachable = proxy.host.empty() || proxy.port == "0";
    r.problem("httpProxyUrl " + why +
              (unreachable ? ": the proxy cannot be reached there, and every request would be answered 502"
                           : ": the proxy would speak to it as an HTTP proxy over plain TCP"));
    urlHints(text, &url.value(), r);
  }
  return ProxyChoice{text, proxy};
}

// One hop of the way that failed, with the text the round trip would report. The probe ends
// with it: `co_return hopFailed(...)` reports and returns.
void hopFailed(Report& r, const std::string& hop, const Error& e, const std::shared_ptr<CancelSignal>& limit) {
  if (limit->fired()) {
    r.problem(hop + ": no answer within " + std::to_string(kOnlineLimit.count()) + " s");
    r.hint("the proxy sets no limit of its own here: each request would hold its connection slot until its client leaves");
    return;
  }
  r.problem(hop + ": " + e.text());
  r.hint("every request would be answered 502");
  logHint("http: proxy error: " + e.text(), r);
  if (e.text().starts_with("tls: failed to verify certificate") || e.text().starts_with("proxyconnect tcp: tls: failed to verify"))
    r.hint("a private CA is trusted through SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a hashed folder) "
           "in the proxy's environment");
  if (e.text().find("tls: wrong version number") != std::string::npos)
    r.hint("the peer does not speak TLS there: a proxy over plain TCP is written http://");
}

// The way the first request would open, hop by hop: the same steps and error texts as the
// transport's dial (directly, or through the upstream proxy by its kind), with each hop named
// and reported as it is passed.
asio::awaitable<void> probe(Report& r, Target target, std::optional<ProxyChoice> choice, Strand strand,
                            std::shared_ptr<CancelSignal> cancel) {
  auto tls = std::make_shared<TlsClientConfig>();
  DirectDialer direct(TransportLimits{}.dialLimits(), tls);
  ConnectMethod cm;
  cm.scheme = target.url.scheme;
  cm.address = target.address;
  const bool https = cm.scheme == "https";
  const std::string server = "the server " + cm.address;

  if (!choice) {
    r.info("online:       connecting to " + server + " directly");
    auto sock = co_await direct.dialTcp(cm.host(), cm.port(), strand, cancel);
    if (!sock) co_return hopFailed(r, server, sock.error(), cancel);
    r.ok("connected to " + server + " (" + endpointText(sock->remote) + ")");
    if (!https) {
      sock->socket.close();
      co_return;
    }
    auto session = co_await direct.tlsClient(std::move(sock.value()), cm.host(), strand, cancel);
    if (!session) co_return hopFailed(r, "TLS with " + server, session.error(), cancel);
    r.ok("TLS with " + server + ", certificate valid for " + cm.host());
    session.value()->close();
    co_return;
  }

  const UpstreamProxy& proxy = choice->proxy;
  cm.proxy = choice->text;
  const std::string proxyName = "the upstream proxy " + proxy.address();
  r.info("online:       connecting to " + server + " through " + proxyName);
  auto sock = co_await direct.dialTcp(proxy.host, proxy.port, strand, cancel);
  if (!sock) co_return hopFailed(r, proxyName, sock.error().wrap("proxyconnect tcp"), cancel);
  r.ok("connected to " + proxyName + " (" + endpointText(sock->remote) + ")");
  const auto proxyAddress = sock->remote;
  std::shared_ptr<TcpStream> tcp;
  std::shared_ptr<TlsStream> proxyTls;
  std::shared_ptr<ByteStream> path;
  if (proxy.kind == ProxyKind::Https) {
    auto session = co_await direct.tlsClient(std::move(sock.value()), proxy.host, strand, cancel);
    if (!session) co_return hopFailed(r, "TLS with " + proxyName, session.error().wrap("proxyconnect tcp"), cancel);
    r.ok("TLS with " + proxyName + ", certificate valid for " + proxy.host);
    proxyTls = session.value();
    path = proxyTls;
  } else {
    tcp = std::make_shared<TcpStream>(std::move(sock->socket), strand, proxyAddress);
    path = tcp;
  }

  if (proxy.kind == ProxyKind::Socks5) {
    Socks5Connect rq{tcp->remoteText(), cm.address, cm.host(), cm.port(), proxy.hasCredentials, proxy.user, proxy.password};
    if (auto done = co_await socks5Connect(*path, rq, cancel); !done) {
      path->close();
      co_return hopFailed(r, proxyName + " (SOCKS5 connect to " + cm.address + ")", done.error(), cancel);
    }
    r.ok(proxyName + " connected to " + server);
  } else if (!https) {
    // Nothing more is exchanged before the first request, which the proxy would send in
    // absolute form: the proxy connects to the server for each request itself.
    r.ok(proxyName + " takes requests for http servers; it reaches the server itself, per request, which is not tried here");
    r.hint("it is asked for the host each client names in its Host header: a client that names this proxy's own address "
           "makes every request loop through it");
    path->close();
    co_return;
  } else if (auto opened = co_await openConnectTunnel(path, cm.address, proxy.proxyAuthorization(), cancel); !opened) {
    path->close();
    const bool closed = opened.error().is(ErrorKind::UnexpectedEof);
    hopFailed(r, proxyName + (closed ? " closed the connection during CONNECT " : " answered CONNECT ") + cm.address,
              opened.error(), cancel);
    if (closed) r.hint("it gave no HTTP answer: is it an HTTP proxy? A SOCKS5 proxy is written socks5://");
    co_return;
  } else {
    r.ok(proxyName + " opened a tunnel to " + server);
  }
  if (!https) {
    path->close();
    co_return;
  }

  // TLS with the server over the opened path: an ordinary TLS connection over a plain TCP
  // path, TLS inside the proxy's TLS over an HTTPS proxy.
  const std::string hop = "TLS with " + server + " through the upstream proxy";
  if (tcp) {
    path.reset();
    TcpConn raw{std::move(tcp->socket()), proxyAddress};
    tcp.reset();
    auto session = co_await direct.tlsClient(std::move(raw), cm.host(), strand, cancel);
    if (!session) co_return hopFailed(r, hop, session.error(), cancel);
    session.value()->close();
  } else {
    auto inner = std::make_shared<TlsOverStream>(proxyTls, tls->context(), strand,
                                                 proxyTls->localText() + "->" + proxyTls->remoteText());
    auto shaken = co_await inner->handshake(cm.host(), cancel);
    inner->close();
    if (!shaken) co_return hopFailed(r, hop, shaken.error(), cancel);
  }
  r.ok(hop + ", certificate valid for " + cm.host());
}

void checkOnline(Report& r, const Target& target, const std::optional<ProxyChoice>& proxy) {
  asio::io_context ioc;
  Strand strand = makeStrand(ioc);
  auto cancel = CancelSignal::make();
  asio::steady_timer limit(ioc, kOnlineLimit);
  limit.async_wait([cancel](std::error_code ec) {
    if (!ec) cancel->fire();
  });
  asio::co_spawn(strand, probe(r, target, proxy, strand, cancel), [&](std::exception_ptr e) {
    limit.cancel();
    if (e) r.problem("the online check broke off unexpectedly");
  });
  ioc.run();
}

}  // namespace

int runConfigCheck(bool offline) {
  Report r;
  std::error_code ec;
  r.info(std::string("quorvia-proxy --check") + (offline ? " --offline" : "") + ": " + kSettingsFilePath + " in " +
         std::filesystem::current_path(ec).string());

  Settings settings;
  if (std::FILE* f = std::fopen(kSettingsFilePath, "rb"); !f) {
    r.problem(sysError("open", kSettingsFilePath, errno).text() + ": the proxy would start without any settings");
  } else {
    std::string content;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    std::fclose(f);
    // The values exactly as start-up takes them.
    settings = initConfig(kSettingsFilePath);
    checkLines(content, settings, r);
  }
  auto value = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };

  checkPort(value("proxyPort"), r);
  auto target = checkServerUrl(value("serverUrl"), r);
  auto proxy = checkProxyUrl(value("httpProxyUrl"), r);
  if (offline) {
    r.info("online:       not tried (--offline)");
  } else if (!target) {
    r.info("online:       not tried: there is no server to connect to");
  } else {
    checkOnline(r, *target, proxy);
  }

  auto count = [](int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
  const int n = r.problems();
  const int w = r.warnings();
  r.info(n == 0 ? "result: the proxy would serve" + (w == 0 ? std::string() : " (" + count(w, "warning") + ")")
                : "result: " + count(n, "problem") + ": the proxy would not serve as configured");
  std::fflush(stdout);
  return n == 0 ? 0 : 1;
}

}  // namespace quorvia
