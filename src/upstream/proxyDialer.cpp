/*
 * Builds the route to a target in layers: it connects to the proxy, adds TLS if the proxy expects
 * it, negotiates onward passage, and finally runs TLS with the target. Once the proxy is
 * connected, exactly one of tcp and proxyTls is set and path shares its ownership, so the
 * negotiation works on either. The stages must keep this order because each one speaks through the
 * layer below.
 */
#include "upstream/proxyDialer.h"

#include "common/strandCheck.h"
#include "upstream/connectTunnel.h"
#include "upstream/socks5.h"
#include "upstream/tlsOverStream.h"
#include "upstream/upstreamProxy.h"

namespace quorvia {

namespace {

// Marks failures up to and including the proxy's own TLS; errors from the SOCKS5 exchange, the
// tunnel or the target's TLS go out without this prefix.
Error proxyConnectError(const Error& e) { return e.wrap("proxyconnect tcp"); }

}  // namespace

ProxyDialer::ProxyDialer(DialLimits limits, std::shared_ptr<TlsClientConfig> tls, ResolveFn resolve)
    : tls_(tls), direct_(limits, tls, std::move(resolve)) {}

asio::awaitable<Result<DialedConn>> ProxyDialer::dial(const ConnectMethod& cm, Strand strand,
                                                      std::shared_ptr<CancelSignal> cancel) {
  if (cm.proxy.empty()) co_return co_await direct_.dial(cm, strand, cancel);
  QUORVIA_ASSERT_STRAND(strand);
  auto parsed = parseUpstreamProxy(cm.proxy);
  if (!parsed) co_return proxyConnectError(parsed.error());
  const UpstreamProxy& proxy = parsed.value();
  const bool httpsTarget = cm.scheme == "https";

  // 1-2: the connection to the proxy, and TLS with it for an HTTPS proxy.
  auto sock = co_await direct_.dialTcp(proxy.host, proxy.port, strand, cancel);
  if (!sock) co_return proxyConnectError(sock.error());
  // Copied before the value is moved from, because the last TLS step rebuilds a TcpConn and needs
  // the peer address again.
  const auto proxyAddress = sock.value().remote;
  std::shared_ptr<TcpStream> tcp;
  std::shared_ptr<TlsStream> proxyTls;
  std::shared_ptr<ByteStream> path;
  if (proxy.kind == ProxyKind::Https) {
    auto tls = co_await direct_.tlsClient(std::move(sock.value()), proxy.host, strand, cancel);
    if (!tls) co_return proxyConnectError(tls.error());
    proxyTls = std::move(tls.value());
    path = proxyTls;
  } else {
    tcp = std::make_shared<TcpStream>(std::move(sock.value().socket), strand, sock.value().remote);
    path = tcp;
  }

  // 3: the path to the target.
  DialedConn out;
  if (proxy.kind == ProxyKind::Socks5) {
    Socks5Connect rq;
    // tcp is set here: only an HTTPS proxy leaves it null.
    rq.proxyAddress = tcp->remoteText();
    rq.targetAddress = cm.address;
    rq.targetHost = cm.host();
    rq.targetPort = cm.port();
    rq.hasCredentials = proxy.hasCredentials;
    rq.user = proxy.user;
    rq.password = proxy.password;
    if (auto r = co_await socks5Connect(*path, rq, cancel); !r) {
      path->close();
      co_return r.error();
    }
  } else if (!httpsTarget) {
    out.stream = path;
    out.proxyForm = true;
    out.proxyAuthorization = proxy.proxyAuthorization();
    co_return out;
  } else if (auto r = co_await openConnectTunnel(path, cm.address, proxy.proxyAuthorization(), cancel); !r) {
    path->close();
    co_return r.error();
  }

  // Only a SOCKS5 route to an http target gets here.
  if (!httpsTarget) {
    out.stream = path;
    co_return out;
  }

  // 4: TLS with the upstream server over the opened path.
  if (tcp) {
    // A plain TCP path is an ordinary TLS connection: the socket moves into the TLS stream,
    // and the emptied TCP stream is dropped here without ever being closed.
    path.reset();
    TcpConn raw{std::move(tcp->socket()), proxyAddress};
    tcp.reset();
    auto tls = co_await direct_.tlsClient(std::move(raw), cm.host(), strand, cancel);
    if (!tls) co_return tls.error();
    out.stream = std::move(tls.value());
    co_return out;
  }
  // An https target behind an HTTPS proxy: the proxy's TLS session must keep running, so its
  // socket cannot be moved out. The second session runs through it instead, and closing inner also
  // closes proxyTls.
  auto inner = std::make_shared<TlsOverStream>(proxyTls, tls_->context(), strand,
                                               proxyTls->localText() + "->" + proxyTls->remoteText());
  if (auto hs = co_await inner->handshake(cm.host(), cancel); !hs) {
    inner->close();
    co_return hs.error();
  }
  out.stream = std::move(inner);
  co_return out;
}

}  // namespace quorvia
