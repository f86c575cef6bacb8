#pragma once

#include <memory>
#include <string_view>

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

}  // namespace quorvia
