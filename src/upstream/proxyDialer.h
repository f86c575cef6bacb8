#pragma once

#include <memory>

#include "upstream/dialer.h"

namespace quorvia {

// Opens connections through the upstream proxy that the request's connect method names (an
// HTTP proxy, an HTTP proxy over TLS, or a SOCKS5 proxy), and directly when it names none.
// Connecting to the proxy is a direct dial: the same time limits and address-family race.
// Then, by kind and target scheme: nothing more for an http target behind an HTTP proxy
// (requests go in absolute form with the proxy's credentials), a CONNECT tunnel for an https
// target behind an HTTP proxy, the SOCKS5 exchange for any target behind a SOCKS5 proxy; and
// for an https target TLS with the server over that path (inside the proxy's TLS for an
// HTTPS proxy).
//
// The dial coroutine owns every socket and stream it opens until it hands the connection
// over, and closes them itself after a failure; the request's cancellation reaches its
// pending operations as asio cancellation.
class ProxyDialer : public Dialer {
 public:
  ProxyDialer(DialLimits limits, std::shared_ptr<TlsClientConfig> tls, ResolveFn resolve = {});

  asio::awaitable<Result<DialedConn>> dial(const ConnectMethod& cm, Strand strand,
                                           std::shared_ptr<CancelSignal> cancel) override;

 private:
  std::shared_ptr<TlsClientConfig> tls_;
  DirectDialer direct_;
};

}  // namespace quorvia
