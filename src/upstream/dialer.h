#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/stream.h"
#include "upstream/connectMethod.h"
#include "upstream/netStream.h"
#include "upstream/tlsClient.h"

namespace quorvia {

// Time limits of opening a connection.
struct DialLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds(30);  // name resolution and TCP connect together
  Duration fallbackDelay = std::chrono::milliseconds(300);  // before the other address family
  Duration minShare = std::chrono::seconds(2);  // smallest share of the time left per address
  Duration keepAliveIdle = std::chrono::seconds(30);
  Duration keepAliveInterval = std::chrono::seconds(30);
};

// A freshly opened connection, ready for requests.
struct DialedConn {
  std::shared_ptr<ByteStream> stream;
  // Requests go in absolute form (an HTTP proxy carrying http requests).
  bool proxyForm = false;
  // Value of the "Proxy-Authorization" header to send with every request; "" for none.
  std::string proxyAuthorization;
};

// A connected TCP socket and the address it was dialled at, which is its peer's: kept so that
// nobody asks the socket for it again.
struct TcpConn {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint remote;
};

// Opens connections for the transport. The transport runs dial() on the new connection's
// strand (the dial's coroutine owns every socket it opens until it hands the stream over);
// the stream it returns must use that strand. A dial ends early when `cancel` fires.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<DialedConn>> dial(const ConnectMethod& cm, Strand strand,
                                                   std::shared_ptr<CancelSignal> cancel) = 0;
};

// Name lookup: the endpoints for host and port in the resolver's order, or an error whose
// text is the resolver's reason (the dialer puts "dial tcp: lookup HOST: " in front).
// Tests swap it to control the address families a name yields.
using ResolveFn = std::function<asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>>(
    std::string host, std::string port, asio::any_io_executor ex)>;

// The operating system's resolver, asked anew on every call.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> systemResolve(
    std::string host, std::string port, asio::any_io_executor ex);

// Direct connections: TCP with the address-family race, then TLS for "https".
class DirectDialer : public Dialer {
 public:
  DirectDialer(DialLimits limits, std::shared_ptr<TlsClientConfig> tls, ResolveFn resolve = {});

  asio::awaitable<Result<DialedConn>> dial(const ConnectMethod& cm, Strand strand,
                                           std::shared_ptr<CancelSignal> cancel) override;

  // A TCP connection to host:port within the connect time limit, keep-alive switched on,
  // bound to `strand`; run it on that strand. Errors: "dial tcp ADDR: connect: REASON",
  // "dial tcp ADDR: i/o timeout", "dial tcp: lookup HOST: no such host",
  // "dial tcp: lookup HOST: REASON"; the cancellation's error when `cancel` fires first.
  asio::awaitable<Result<TcpConn>> dialTcp(std::string host, std::string port, Strand strand,
                                           std::shared_ptr<CancelSignal> cancel);

  // TLS over a connected socket, handshake included, on `strand`; the socket is closed on
  // failure.
  asio::awaitable<Result<std::shared_ptr<TlsStream>>> tlsClient(TcpConn conn,
                                                                std::string host, Strand strand,
                                                                std::shared_ptr<CancelSignal> cancel);

  const DialLimits& limits() const { return limits_; }

 private:
  // The addresses of one family in turn, within the dial's deadline.
  asio::awaitable<Result<TcpConn>> dialInTurn(std::vector<asio::ip::tcp::endpoint> eps,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::shared_ptr<CancelSignal> cancel);
  // A host name: the lookup, then the connect (with the address-family race when the name
  // has addresses of both families).
  asio::awaitable<Result<TcpConn>> lookUpAndDial(std::string host, std::string port, Strand strand,
                                                 std::shared_ptr<CancelSignal> cancel,
                                                 std::chrono::steady_clock::time_point deadline);

  DialLimits limits_;
  std::shared_ptr<TlsClientConfig> tls_;
  ResolveFn resolve_;
};

}  // namespace quorvia
