#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/error.h"
#include "http/message.h"
#include "upstream/dialer.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

// Every time limit, size and count of the upstream transport, with the system's values.
// Tests shorten them.
struct TransportLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds(30);  // resolution and TCP connect together
  Duration keepAliveIdle = std::chrono::seconds(30);
  Duration keepAliveInterval = std::chrono::seconds(30);
  Duration fallbackDelay = std::chrono::milliseconds(300);
  Duration minShare = std::chrono::seconds(2);
  std::size_t maxIdlePerKey = 2;
  std::size_t maxIdleTotal = 1000;
  std::size_t maxPerKey = 200;  // dialling, busy and idle together
  Duration idleTimeout = std::chrono::seconds(30);
  Duration answerHeadTimeout = std::chrono::seconds(10);  // from the end of writing the request
  Duration continueWait = std::chrono::seconds(1);
  std::int64_t maxHeadBytes = 10485760;
  int maxInterim = 5;
  std::size_t readBufferSize = 4096;
  std::size_t writeBufferSize = 4096;
  // How long the reader waits for the writer's verdict before it treats the request as not
  // completely written.
  Duration writerVerdictWait = std::chrono::milliseconds(50);

  DialLimits dialLimits() const;
  WireLimits wireLimits() const;
};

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
  explicit Transport(asio::io_context& ioc, TransportLimits limits = {});
  Transport(asio::io_context& ioc, TransportLimits limits, TransportOptions options);
  ~Transport() override;

  asio::awaitable<Result<Answer>> roundTrip(OutgoingRequest& req, InterimCallback interim) override;

  // For tests: idle connections in the pool (all keys), and connections counted for a key
  // text (see ConnectMethod::key()).
  std::size_t idleCount() const;
  std::size_t connCount(const std::string& key) const;

 private:
  // Where a request goes: the key of the connections that may carry it.
  Result<ConnectMethod> connectMethodFor(const OutgoingRequest& req) const;

  asio::io_context& ioc_;
  TransportLimits limits_;
  ProxySelection proxy_;
  std::shared_ptr<TlsClientConfig> tls_;
  std::shared_ptr<ConnPool> pool_;
};

}  // namespace quorvia
