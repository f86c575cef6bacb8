#include "ProxyApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#include "check/configCheck.h"
#include "common/cpuCount.h"
#include "common/logInit.h"
#include "common/scheduler.h"
#include "common/sysError.h"
#include "forwarding/forwardingHandler.h"
#include "http/quote.h"
#include "http/url.h"
#include "listener/server.h"
#include "upstream/transport.h"

#ifndef QUORVIA_VERSION
#error "QUORVIA_VERSION must name the product version (the build sets it from the project)"
#endif

namespace quorvia {
namespace {

constexpr const char* kLogDir = "./log/";
constexpr const char* kSettingsFile = kSettingsFilePath;
// Settings lines are read through a buffer of this size; longer lines arrive in pieces.
constexpr std::size_t kLineBuffer = 4096;

// Length of the UTF-8 encoded white-space character at the start of `s`, or 0. White space is
// the ASCII set (tab, LF, VT, FF, CR, blank) and every Unicode space character.
std::size_t spaceAt(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  if (c < 0x80) return 0;
  for (auto w : kWide)
    if (starts(w)) return w.size();
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (spaceAt(tail) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string removeBlanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::string setting(const Settings& settings, const std::string& key) {
  auto it = settings.find(key);
  return removeBlanks(it == settings.end() ? std::string() : it->second);
}

void storeLine(Settings& settings, std::string_view line) {
  // Only a pair with a key and a value is stored: a line without "=", or with nothing before
  // or after it, is ignored, and a later pair with the same key replaces an earlier one. The
  // settings check reads every line through the same split, so that what it reports is what
  // start-up stores.
  SettingsLine parts = splitSettingsLine(line);
  if (parts.kind != SettingsLine::Kind::Pair) return;
  settings[std::string(parts.key)] = std::string(parts.value);
}

// A standard stream that was closed when the process started would hand its number to the next
// file or socket opened, and log lines meant for the console would land there.
void occupyClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

}  // namespace

SettingsLine splitSettingsLine(std::string_view line) {
  using Kind = SettingsLine::Kind;
  SettingsLine out{Kind::Pair, trimSpace(line), {}, {}};
  auto eq = out.text.find('=');
  if (out.text.empty() || eq == std::string_view::npos) {
    out.kind = out.text.empty() ? Kind::Blank : Kind::NoEquals;
    return out;
  }
  out.key = trimSpace(out.text.substr(0, eq));
  out.value = trimSpace(out.text.substr(eq + 1));
  if (out.key.empty()) out.kind = Kind::EmptyKey;
  else if (out.value.empty()) out.kind = Kind::EmptyValue;
  return out;
}
namespace {
void dailyJob() {
  InitLog(kLogDir);
  DelHisLogFiles(kLogDir, "30");
}

}  // namespace

Settings initConfig(const std::string& path) {
  Settings settings;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    Println(sysError("open", path, errno));
    return settings;
  }
  // Pieces of at most kLineBuffer bytes, as a fixed-size line buffer hands them on: a CR LF or
  // LF ends a line and is dropped; a CR that fills the buffer's last byte is held back for the
  // next piece, since it may start a CR LF.
  std::string piece;
  piece.reserve(kLineBuffer);
  bool pendingCr = false;
  for (;;) {
    int c = std::fgetc(f);
    if (c == EOF) {
      if (std::ferror(f)) {
        Println(sysError("read", path, errno));
        std::fclose(f);
        return settings;
      }
      if (pendingCr) piece.push_back('\r');
      if (!piece.empty()) storeLine(settings, piece);
      break;
    }
    if (pendingCr) {
      pendingCr = false;
      if (c == '\n') {
        storeLine(settings, piece);
        piece.clear();
        continue;
      }
      piece.push_back('\r');
    }
    if (c == '\n') {
      storeLine(settings, piece);
      piece.clear();
      continue;
    }
    if (c == '\r') {
      if (piece.size() + 1 == kLineBuffer) {
        // The CR would be the buffer's last byte: the piece goes out without it.
        storeLine(settings, piece);
        piece.clear();
      }
      pendingCr = true;
      continue;
    }
    piece.push_back(static_cast<char>(c));
    if (piece.size() == kLineBuffer) {
      storeLine(settings, piece);
      piece.clear();
    }
  }
  std::fclose(f);
  return settings;
}

void startWebserver(const std::string& serverUrl, const std::string& proxyPort,
                    const std::string& httpProxyUrl) {
  auto target = parseUrl(serverUrl);
  if (!target) Println("targetUrl err:", target.error());

  const unsigned threads = usableCpus();
  // Each I/O thread runs an io_context of its own. With one, no other thread works its sockets
  // or timers and the reactor's locks go (the resolver's thread posts to the scheduler, which
  // keeps its lock); with several, the accepting thread registers sockets with the others.
  asio::io_context ioc(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  auto handler = std::make_shared<ForwardingHandler>(target);
  TransportOptions options;
  if (!httpProxyUrl.empty()) {
    auto proxy = parseUrl(httpProxyUrl);
    if (!proxy) {
      Println("httpProxyUrl解析失败，将不使用上游代理:", proxy.error());
    } else {
      // Every upstream connection goes through the configured proxy: the transport then
      // dials through it (HTTP, HTTP over TLS or SOCKS5 by its scheme).
      options.proxy = [text = httpProxyUrl](const OutgoingRequest&) { return std::optional<std::string>(text); };
    }
  }
  auto transport = std::make_shared<Transport>(TransportLimits{}, std::move(options));
  handler->setTransport(transport);

  ListenerSettings settings;
  settings.address = ":" + proxyPort;
  settings.handler = handler;
  Server server(ioc, std::move(settings));
  Error err = server.serve(threads);
  Println("Start server err:", err);
}

int runProxyApplication() {
  occupyClosedStandardStreams();
  try {
    InitLog(kLogDir);
    Settings settings = initConfig(kSettingsFile);
    std::string proxyPort = setting(settings, "proxyPort");
    std::string httpProxyUrl = setting(settings, "httpProxyUrl");
    Println("httpProxyUrl:", redactUrlPassword(httpProxyUrl));
    std::string serverUrl = setting(settings, "serverUrl");
    Println("serverUrl:", redactUrlPassword(serverUrl));
    Println("The quorvia-proxy v" QUORVIA_VERSION " started successfully. ");
    Println("quorvia-proxy is supplied by the quorvia-proxy developers.");
    Println("proxyPort:", proxyPort);

    // Lives as long as the process: the scheduler thread runs beside the server until exit.
    static Scheduler scheduler;
    (void)scheduler.addJob("@daily", dailyJob);
    scheduler.start();

    startWebserver(serverUrl, proxyPort, httpProxyUrl);
  } catch (const std::exception& e) {
    Println(e.what());
  } catch (...) {
    Println("unknown failure");
  }
  return 0;
}

namespace {

// Paths an operator looks for first; the service paths are those of the installed unit.
constexpr const char* kHelp =
    "Usage: quorvia-proxy [--help | --version | --check [--offline]]\n"
    "\n"
    "A single-target HTTP/1.x reverse proxy. Started without arguments, it reads its settings\n"
    "(proxyPort, serverUrl, httpProxyUrl) from ./config/application.properties in the working\n"
    "directory, and writes its log to standard output and to ./log/YYYY-MM-DD.log there.\n"
    "\n"
    "Run as the quorvia-proxy service, the working directory is /var/lib/quorvia-proxy: its\n"
    "config/application.properties links to /etc/quorvia-proxy/application.properties, and\n"
    "the log is in /var/lib/quorvia-proxy/log/ and in the journal (journalctl -u quorvia-proxy).\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the product name and version and exit\n"
    "  --check    read the settings as start-up does, say what the proxy would run with and\n"
    "             every problem seen, then connect to the upstream server (through the\n"
    "             upstream proxy, if one is set) as a request would; serves nothing and\n"
    "             writes no log. Exit status 0 when the proxy would serve, 1 otherwise.\n"
    "  --offline  with --check: only the settings, no network\n"
    "\n"
    "See quorvia-proxy(8) for the settings, the limits and the log lines.\n";

int refuse(const std::string& message) {
  std::fputs((message + " (try quorvia-proxy --help)\n").c_str(), stderr);
  return 2;
}

}  // namespace

int answerCommandLine(int argc, const char* const* argv) {
  std::string_view first = argv[1];
  if (first == "--check" || first == "--offline") {
    // "--check", or "--check" and "--offline" in either order.
    std::string_view second = argc > 2 ? argv[2] : "";
    bool partner = second == (first == "--check" ? "--offline" : "--check");
    if (argc == 2 && first == "--check") return runConfigCheck(false);
    if (argc == 3 && partner) return runConfigCheck(true);
    if (argc == 2) return refuse("quorvia-proxy: --offline goes with --check");
    return refuse("quorvia-proxy: unexpected argument " + quote(argv[partner ? 3 : 2]));
  }
  if (argc == 2 && (first == "--version" || first == "--help")) {
    std::fputs(first == "--version" ? "quorvia-proxy " QUORVIA_VERSION "\n" : kHelp, stdout);
    // An answer that could not be written is no answer (a full disk, a closed pipe).
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  bool known = first == "--version" || first == "--help";
  return refuse(known ? "quorvia-proxy: unexpected argument " + quote(argv[2])
                      : "quorvia-proxy: unknown argument " + quote(first));
}

}  // namespace quorvia
