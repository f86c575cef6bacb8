#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/error.h"
#include "http/message.h"
#include "upstream/dialer.h"
#include "upstream/transportLimits.h"

namespace quorvia {

// Which upstream proxy a request goes through: its URL text, or nullopt for a direct
// connection. Asked on every round trip before the pool key is worked out.
using ProxySelection = std::function<std::optional<std::string>(const OutgoingRequest&)>;

// What start-up (or a test) may plug in besides the limits.
struct TransportOptions {
  // Opens connections; nullptr for the built-in one: through the upstream proxy when `proxy`
  // is set (ProxyDialer), else direct (TCP, TLS for "https").
  std::shared_ptr<Dialer> dialer;
  // Lookup used by the built-in dialer; empty for the system resolver.
  ResolveFn resolve;
  // Empty: every connection is direct.
  ProxySelection proxy;
};

class ConnPool;

// The system's one HTTP client towards the upstream server: a pool of HTTP/1.1 connections
// (plain or TLS) with waiting requests, reuse, repeats of safe requests on stale
// connections, and transparent gzip. Lives as long as the process.
class Transport : public RoundTripper {
 public:
  explicit Transport(TransportLimits limits = {});
  Transport(TransportLimits limits, TransportOptions options);
  ~Transport() override;

  asio::awaitable<Result<Answer>> roundTrip(OutgoingRequest& req, InterimCallback interim) override;

  // For tests: idle connections in the pool (all keys), and connections counted for a key
  // text (see ConnectMethod::key()).
  std::size_t idleCount() const;
  std::size_t connCount(const std::string& key) const;

 private:
  // Where a request goes: the key of the connections that may carry it.
  Result<ConnectMethod> connectMethodFor(const OutgoingRequest& req) const;

  TransportLimits limits_;
  ProxySelection proxy_;
  std::shared_ptr<TlsClientConfig> tls_;
  std::shared_ptr<ConnPool> pool_;
};

}  // namespace quorvia
