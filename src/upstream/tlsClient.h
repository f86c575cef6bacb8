#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "common/error.h"
#include "upstream/netStream.h"

namespace quorvia {

// The client side of TLS towards upstream servers (and HTTPS proxies): TLS 1.2 and 1.3 only,
// the system's trusted roots (which honour SSL_CERT_FILE and SSL_CERT_DIR), no session cache,
// no renegotiation, no ALPN, the library's default ciphers and groups. One per transport;
// the trust store is read when it is made.
class TlsClientConfig {
 public:
  TlsClientConfig();
  asio::ssl::context& context() { return ctx_; }

 private:
  asio::ssl::context ctx_;
};

// Runs the client handshake on `s` (on its strand) for the server `host` (no port; an IPv6
// literal without brackets). Sends the name as SNI unless it is an IP literal, and checks the
// certificate against the name or address. No time limit: closing the stream ends it.
asio::awaitable<Result<void>> tlsHandshake(TlsStream& s, std::string_view host);

// A TLS session to shake hands on, whatever it runs over (a TCP socket, or another byte
// stream such as a TLS tunnel through an HTTPS proxy): its SSL object, asio's client
// handshake on its stream, and whether that stream has been closed meanwhile.
struct TlsSession {
  SSL* ssl = nullptr;
  std::function<asio::awaitable<std::error_code>()> handshake;
  std::function<bool()> closed;
};

// The same handshake, settings and error texts as above, on any session.
asio::awaitable<Result<void>> tlsHandshake(const TlsSession& s, std::string_view host);

}  // namespace quorvia
