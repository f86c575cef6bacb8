// Opening connections through an upstream proxy, against proxies scripted in the test: the
// bytes each kind of proxy receives, its refusals as the round trip reports them, TLS with
// the upstream server through each kind of path, and cancellation while a proxy is silent.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "upstream/upstreamProxy.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

using asio::ip::tcp;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::unique_ptr<Transport> proxied(IoRunner& io, const std::string& proxyUrl, ResolveFn resolve = {}) {
  TransportOptions opt;
  opt.proxy = [proxyUrl](const OutgoingRequest&) -> std::optional<std::string> { return proxyUrl; };
  opt.resolve = std::move(resolve);
  return std::make_unique<Transport>(quickLimits(), opt);
}

Outcome get(IoRunner& io, Transport& t, const std::string& url) {
  return fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", url))).get();
}

std::string proxyUrl(const char* scheme, const std::string& userinfo, int port) {
  return std::string(scheme) + "://" + userinfo + "127.0.0.1:" + std::to_string(port);
}

// ---- kinds, addresses and credentials ----

TEST(UpstreamProxyUrl, KindDefaultPortAndCredentials) {
  struct Case {
    const char* url;
    ProxyKind kind;
    const char* address;
    const char* authorization;
  };
  const Case cases[] = {
      {"http://proxy.test", ProxyKind::Http, "proxy.test:80", ""},
      {"https://proxy.test", ProxyKind::Https, "proxy.test:443", ""},
      {"socks5://proxy.test", ProxyKind::Socks5, "proxy.test:1080", ""},
      {"HTTP://proxy.test:3128", ProxyKind::Http, "proxy.test:3128", ""},
      // Anything else is a plain HTTP proxy and needs a written port.
      {"socks5h://proxy.test", ProxyKind::Http, "proxy.test:0", ""},
      {"socks4://proxy.test:1080", ProxyKind::Http, "proxy.test:1080", ""},
      {"http://[::1]:8080", ProxyKind::Http, "[::1]:8080", ""},
      {"http://bücher.test:3128", ProxyKind::Http, "xn--bcher-kva.test:3128", ""},
      {"http://user:pass@proxy.test", ProxyKind::Http, "proxy.test:80", "Basic dXNlcjpwYXNz"},
      {"http://user@proxy.test", ProxyKind::Http, "proxy.test:80", "Basic dXNlcjo="},
      {"http://us%3Aer:p%40ss%20w@proxy.test", ProxyKind::Http, "proxy.test:80", "Basic dXM6ZXI6cEBzcyB3"},
      {"http://Aladdin:open%20sesame@proxy.test", ProxyKind::Http, "proxy.test:80",
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parseUpstreamProxy(c.url);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->address(), c.address);
    EXPECT_EQ(p->proxyAuthorization(), c.authorization);
  }
}

// ---- HTTP proxy ----

TEST(UpstreamHttpProxy, HttpTargetGoesInAbsoluteFormWithTheProxyCredentials) {
  IoRunner io;
  Noted<std::string> head;
  ScriptedServer proxy([&](int fd, int) {
    head.set(readHead(fd));
    sendText(fd, okAnswer("via proxy"));
    peerClosed(fd, 2s);
  });
  auto t = proxied(io, proxyUrl("http", "us%3Aer:p%40ss%20w@", proxy.port()));
  auto o = get(io, *t, "http://origin.test/a?b=1");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "via proxy");
  EXPECT_EQ(head.get(),
            "GET http://origin.test/a?b=1 HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: upstream-test\r\n"
            "Accept-Encoding: gzip\r\nProxy-Authorization: Basic dXM6ZXI6cEBzcyB3\r\n\r\n");
}

TEST(UpstreamHttpProxy, TunnelRequestBytes) {
  struct Case {
    const char* userinfo;
    const char* target;
    std::string expected;
  };
  const Case cases[] = {
      {"", "https://target.test/x",
       "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\nUser-Agent: quorvia-proxy/1.1\r\n\r\n"},
      {"user:pass@", "https://target.test:8443/x",
       "CONNECT target.test:8443 HTTP/1.1\r\nHost: target.test:8443\r\nUser-Agent: quorvia-proxy/1.1\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"user@", "https://bücher.test/",
       "CONNECT xn--bcher-kva.test:443 HTTP/1.1\r\nHost: xn--bcher-kva.test:443\r\nUser-Agent: quorvia-proxy/1.1\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"", "https://[::1]:8443/",
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: quorvia-proxy/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    IoRunner io;
    Noted<std::string> seen;
    ScriptedServer proxy([&](int fd, int) {
      auto head = readHead(fd);
      sendText(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
      // Nothing else may follow the request.
      seen.set(head + readBytes(fd, 4096, 2s));
    });
    auto t = proxied(io, proxyUrl("http", c.userinfo, proxy.port()));
    auto o = get(io, *t, c.target);
    EXPECT_EQ(o.error, "Proxy Authentication Required");
    EXPECT_TRUE(eventually([&] { return !seen.get().empty(); }));
    EXPECT_EQ(seen.get(), c.expected);
  }
}

TEST(UpstreamHttpProxy, TunnelRefusalsAndBrokenAnswers) {
  struct Case {
    const char* answer;  // then the proxy closes
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden", "Forbidden"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
      {"HTTP/1.1 407 \r\n\r\n", ""},
      {"HTTP/1.1 502\r\n\r\n", "unknown status code"},
      // One answer head only: an interim answer is a refusal like any other status.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "Continue"},
      {"", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nVia: x", "unexpected EOF"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "bad Content-Length \"x\""},
  };
  IoRunner io;
  Noted<int> index;
  ScriptedServer proxy([&](int fd, int) {
    readHead(fd);
    sendText(fd, cases[index.get()].answer);
  });
  auto t = proxied(io, proxyUrl("http", "", proxy.port()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer);
    index.set(static_cast<int>(i));
    auto o = get(io, *t, "https://target.test/");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, cases[i].error);
  }
  // A failed dial is not remembered: every request asked the proxy again.
  EXPECT_EQ(proxy.accepted(), static_cast<int>(std::size(cases)));
}

TEST(UpstreamHttpProxy, UnreachableProxyIsAProxyConnectError) {
  IoRunner io;
  const int port = freePort();
  for (const char* scheme : {"http", "https", "socks5"}) {
    auto t = proxied(io, proxyUrl(scheme, "", port));
    EXPECT_EQ(get(io, *t, "https://target.test/").error,
              "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused")
        << scheme;
  }
  // Another scheme without a written port dials port 0.
  auto t = proxied(io, "socks4://127.0.0.1");
  EXPECT_EQ(get(io, *t, "http://target.test/").error,
            "proxyconnect tcp: dial tcp 127.0.0.1:0: connect: connection refused");
}

// ---- SOCKS5 ----

// One step of a SOCKS5 exchange: what the client must send, and the proxy's answer.
struct SocksStep {
  std::string expect;
  std::string reply;
};

// Plays `steps`, noting what arrived; when all of them passed, answers HTTP requests as the
// target would.
ScriptedServer::Script socksScript(const std::vector<SocksStep>& steps, Noted<std::string>& got,
                                   Noted<std::string>& httpHead) {
  return [&steps, &got, &httpHead](int fd, int) {
    std::string all;
    for (const auto& s : steps) {
      all += readBytes(fd, s.expect.size(), 2s);
      got.set(all);
      sendText(fd, s.reply);
    }
    auto head = readHead(fd, 2s);
    if (head.empty()) return;
    httpHead.set(head);
    sendText(fd, okAnswer("via socks"));
    peerClosed(fd, 2s);
  };
}

std::string concatExpected(const std::vector<SocksStep>& steps) {
  std::string s;
  for (const auto& st : steps) s += st.expect;
  return s;
}

TEST(UpstreamSocks5, GreetingAuthenticationAndConnectBytes) {
  const std::string v6loop = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* userinfo;
    const char* target;
    std::vector<SocksStep> steps;
    const char* requestLine;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.2:8080/p",
       {{bytes({5, 1, 0}), bytes({5, 0})},
        {bytes({5, 1, 0, 1, 127, 0, 0, 2, 0x1f, 0x90}), bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39})}},
       "GET /p HTTP/1.1\r\nHost: 127.0.0.2:8080\r\n"},
      {"user:pass@", "http://origin.test/p?q",
       {{bytes({5, 2, 0, 2}), bytes({5, 2})},
        {bytes({1, 4}) + "user" + bytes({4}) + "pass", bytes({1, 0})},
        {bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0, 80}), bytes({5, 0, 0, 3, 3}) + "bnd" + bytes({0, 1})}},
       "GET /p?q HTTP/1.1\r\nHost: origin.test\r\n"},
      // With credentials the proxy may still choose no authentication.
      {"user:@", "http://[::1]:8080/",
       {{bytes({5, 2, 0, 2}), bytes({5, 0})},
        {bytes({5, 1, 0, 4}) + v6loop + bytes({0x1f, 0x90}), bytes({5, 0, 0, 4}) + v6loop + bytes({0, 1})}},
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    IoRunner io;
    Noted<std::string> got, httpHead;
    ScriptedServer proxy(socksScript(c.steps, got, httpHead));
    auto t = proxied(io, proxyUrl("socks5", c.userinfo, proxy.port()));
    auto o = get(io, *t, c.target);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "via socks");
    EXPECT_EQ(got.get(), concatExpected(c.steps));
    // Requests then go in origin form, without any proxy header.
    EXPECT_EQ(httpHead.get().rfind(c.requestLine, 0), 0u) << httpHead.get();
    EXPECT_EQ(httpHead.get().find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(UpstreamSocks5, RefusalsAndBrokenReplies) {
  const std::string greet = bytes({5, 1, 0});
  const std::string greetAuth = bytes({5, 2, 0, 2});
  const std::string auth = bytes({1, 4}) + "user" + bytes({4}) + "pass";
  const std::string connect = bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0, 80});
  auto refused = [&](int code) {
    return std::vector<SocksStep>{{greet, bytes({5, 0})}, {connect, bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0})}};
  };
  struct Case {
    const char* userinfo;
    std::vector<SocksStep> steps;  // then the proxy closes
    std::string reason;
  };
  std::vector<Case> cases = {
      {"", {{greet, bytes({4, 0})}}, "unexpected protocol version 4"},
      {"", {{greet, bytes({5, 255})}}, "no acceptable authentication methods"},
      {"", {{greet, ""}}, "EOF"},
      {"", {{greet, bytes({5})}}, "unexpected EOF"},
      {"user:pass@", {{greetAuth, bytes({5, 3})}}, "unsupported authentication method 3"},
      {"user:pass@", {{greetAuth, bytes({5, 2})}, {auth, bytes({2, 0})}}, "invalid username/password version"},
      {"user:pass@", {{greetAuth, bytes({5, 2})}, {auth, bytes({1, 1})}}, "username/password authentication failed"},
      {":pass@", {{greetAuth, bytes({5, 2})}}, "invalid username/password"},
      {"", {{greet, bytes({5, 0})}, {connect, bytes({6, 0, 0, 1})}}, "unexpected protocol version 6"},
      {"", {{greet, bytes({5, 0})}, {connect, bytes({5, 0, 1, 1})}}, "non-zero reserved field"},
      {"", {{greet, bytes({5, 0})}, {connect, bytes({5, 0, 0, 7})}}, "unknown address type 7"},
      {"", {{greet, bytes({5, 0})}, {connect, bytes({5, 0, 0, 1, 127, 0})}}, "unexpected EOF"},
  };
  const char* replyTexts[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                              "network unreachable", "host unreachable", "connection refused",
                              "TTL expired", "command not supported", "address type not supported",
                              "unknown code: 9"};
  for (int code = 1; code <= 9; ++code) {
    cases.push_back({"", refused(code), std::string("unknown error ") + replyTexts[code - 1]});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    IoRunner io;
    Noted<std::string> got, httpHead;
    ScriptedServer proxy([&](int fd, int) {
      std::string all;
      for (const auto& s : c.steps) {
        all += readBytes(fd, s.expect.size(), 2s);
        got.set(all);
        sendText(fd, s.reply);
      }
    });
    auto t = proxied(io, proxyUrl("socks5", c.userinfo, proxy.port()));
    auto o = get(io, *t, "http://origin.test/");
    EXPECT_EQ(o.error, "socks connect tcp 127.0.0.1:" + std::to_string(proxy.port()) +
                           "->origin.test:80: " + c.reason);
    EXPECT_EQ(got.get(), concatExpected(c.steps));
  }
}

TEST(UpstreamSocks5, NamesLongerThan255BytesAreRefusedBeforeConnecting) {
  IoRunner io;
  Noted<std::string> got;
  ScriptedServer proxy([&](int fd, int) {
    got.set(readBytes(fd, 3, 2s));
    sendText(fd, bytes({5, 0}));
    got.set(got.get() + readBytes(fd, 1, 1s));
  });
  auto t = proxied(io, proxyUrl("socks5", "", proxy.port()));
  const std::string name = std::string(251, 'a') + ".test";
  auto o = get(io, *t, "http://" + name + "/");
  EXPECT_EQ(o.error, "socks connect tcp 127.0.0.1:" + std::to_string(proxy.port()) + "->" + name +
                         ":80: FQDN too long");
}

// ---- cancellation while the proxy is silent ----

TEST(UpstreamProxyCancel, SilentProxyEndsWithTheRequestsCancellation) {
  for (const char* scheme : {"http", "socks5", "https"}) {
    SCOPED_TRACE(scheme);
    IoRunner io;
    std::atomic<bool> closedSeen{false};
    // Takes in whatever comes (a tunnel request, a greeting, a TLS hello) and never answers.
    ScriptedServer proxy([&](int fd, int) { closedSeen = peerClosed(fd, 5s); });
    auto t = proxied(io, proxyUrl(scheme, "", proxy.port()));
    auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", "https://target.test/"));
    auto cancel = req->cancel;
    auto f = fetchAsync(io, *t, req);
    ASSERT_TRUE(eventually([&] { return proxy.accepted() == 1; }));
    std::this_thread::sleep_for(200ms);
    cancel->fire();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get().error, "context canceled");
    // The dial closed its connection to the proxy and gave its slot back.
    EXPECT_TRUE(eventually([&] { return closedSeen.load(); }));
    const std::string key = proxyUrl(scheme, "", proxy.port()) + "|https|target.test:443|-";
    EXPECT_TRUE(eventually([&] { return t->connCount(key) == 0; }));
  }
}

// ---- TLS with the upstream server through each kind of path ----

// The TLS server side of a scripted peer on an accepted descriptor: the proxy's own TLS, and
// the upstream server's TLS inside whatever path the client opened.
class FdTls {
 public:
  FdTls(int fd, const TestCertificates& certs) : ctx_(asio::ssl::context::tls_server), sock_(ioc_) {
    ctx_.use_certificate_chain_file(certs.file("srv.pem"));
    ctx_.use_private_key_file(certs.file("srv.key"), asio::ssl::context::pem);
    sock_.assign(tcp::v4(), ::dup(fd));
  }
  tcp::socket& socket() { return sock_; }
  asio::ssl::context& ctx() { return ctx_; }

  // Handshake as a server; returns the name the client indicated, "<none>" for none, "" when
  // the handshake failed.
  template <class S>
  static std::string accept(S& tls) {
    std::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return "";
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    return sni ? sni : "<none>";
  }

  // Reads one request head and answers it.
  template <class S>
  static std::string serve(S& s, const std::string& answer) {
    asio::streambuf buf;
    std::error_code ec;
    auto n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return "";
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    asio::write(s, asio::buffer(answer), ec);
    return head;
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  tcp::socket sock_;
};

TEST(UpstreamProxyTls, HttpsTargetThroughEveryKindOfPath) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  // Noted by the scripts: the names indicated (proxy's TLS first, if any) and the heads seen.
  struct Seen {
    Noted<std::string> names, heads;
  };
  using Play = std::function<void(int fd, Seen&)>;
  struct Case {
    const char* scheme;
    const char* target;
    Play play;
    const char* names;
    const char* requestLine;
  };
  const Case cases[] = {
      {"http", "https://localhost:8443/s",
       [&](int fd, Seen& seen) {
         seen.heads.set(readHead(fd));
         // Bytes behind the answer head belong to the proxy's answer and are dropped.
         sendText(fd, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nnot TLS");
         FdTls tls(fd, certs);
         asio::ssl::stream<tcp::socket&> target(tls.socket(), tls.ctx());
         seen.names.set(FdTls::accept(target));
         seen.heads.set(seen.heads.get() + FdTls::serve(target, okAnswer("secure")));
       },
       "localhost", "GET /s HTTP/1.1\r\n"},
      {"socks5", "https://localhost:8443/s",
       [&](int fd, Seen& seen) {
         readBytes(fd, 3, 2s);
         sendText(fd, bytes({5, 0}));
         readBytes(fd, 5 + 9 + 2, 2s);
         sendText(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
         FdTls tls(fd, certs);
         asio::ssl::stream<tcp::socket&> target(tls.socket(), tls.ctx());
         seen.names.set(FdTls::accept(target));
         seen.heads.set(FdTls::serve(target, okAnswer("secure")));
       },
       "localhost", "GET /s HTTP/1.1\r\n"},
      // TLS inside TLS: the proxy's session carries the tunnel, the server's runs inside it.
      {"https", "https://localhost:8443/s",
       [&](int fd, Seen& seen) {
         FdTls tls(fd, certs);
         asio::ssl::stream<tcp::socket&> outer(tls.socket(), tls.ctx());
         std::string names = FdTls::accept(outer);
         seen.heads.set(FdTls::serve(outer, "HTTP/1.1 200 OK\r\n\r\n"));
         asio::ssl::stream<asio::ssl::stream<tcp::socket&>&> inner(outer, tls.ctx());
         names += " " + FdTls::accept(inner);
         seen.names.set(names);
         seen.heads.set(seen.heads.get() + FdTls::serve(inner, okAnswer("secure")));
       },
       "<none> localhost", "GET /s HTTP/1.1\r\n"},
      {"https", "http://origin.test/s",
       [&](int fd, Seen& seen) {
         FdTls tls(fd, certs);
         asio::ssl::stream<tcp::socket&> outer(tls.socket(), tls.ctx());
         seen.names.set(FdTls::accept(outer));
         seen.heads.set(FdTls::serve(outer, okAnswer("secure")));
       },
       "<none>", "GET http://origin.test/s HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " proxy, " + c.target);
    IoRunner io;
    Seen seen;
    ScriptedServer proxy([&](int fd, int) { c.play(fd, seen); });
    auto t = proxied(io, proxyUrl(c.scheme, "", proxy.port()));
    auto o = get(io, *t, c.target);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "secure");
    EXPECT_EQ(seen.names.get(), c.names);
    // The script notes the request after it has answered it.
    EXPECT_TRUE(eventually([&] { return seen.heads.get().find(c.requestLine) != std::string::npos; }))
        << seen.heads.get();
    if (std::string(c.target).starts_with("https:") && std::string(c.scheme) != "socks5") {
      EXPECT_EQ(seen.heads.get().rfind("CONNECT localhost:8443 HTTP/1.1\r\n", 0), 0u) << seen.heads.get();
    }
  }
}

TEST(UpstreamProxyTls, CertificateFailuresOfProxyAndServer) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  IoRunner io;
  // The proxy's certificate is checked for the proxy's host and reported as a proxy failure.
  {
    ScriptedServer proxy([&](int fd, int) {
      FdTls tls(fd, certs);
      asio::ssl::stream<tcp::socket&> outer(tls.socket(), tls.ctx());
      FdTls::accept(outer);
    });
    auto t = proxied(io, "https://proxy.test:" + std::to_string(proxy.port()), loopbackResolve());
    EXPECT_EQ(get(io, *t, "https://localhost/").error,
              "proxyconnect tcp: tls: failed to verify certificate: x509: certificate is valid for "
              "localhost, not proxy.test");
  }
  // The server's certificate, checked inside the tunnel, is reported as it is.
  {
    ScriptedServer proxy([&](int fd, int) {
      FdTls tls(fd, certs);
      asio::ssl::stream<tcp::socket&> outer(tls.socket(), tls.ctx());
      FdTls::accept(outer);
      FdTls::serve(outer, "HTTP/1.1 200 OK\r\n\r\n");
      asio::ssl::stream<asio::ssl::stream<tcp::socket&>&> inner(outer, tls.ctx());
      FdTls::accept(inner);
    });
    auto t = proxied(io, "https://localhost:" + std::to_string(proxy.port()), loopbackResolve());
    EXPECT_EQ(get(io, *t, "https://server.test/").error,
              "tls: failed to verify certificate: x509: certificate is valid for localhost, not server.test");
  }
}

}  // namespace
}  // namespace quorvia::test
