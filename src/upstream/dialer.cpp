#include "upstream/dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/recycled.h"
#include "common/tcpOptions.h"
#include "common/strandCheck.h"
#include "upstream/cancelWait.h"
#include "upstream/connectStep.h"

namespace quorvia {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::vector<tcp::endpoint>>> systemResolve(std::string host, std::string port,
                                                                 asio::any_io_executor ex) {
  tcp::resolver r(ex);
  auto [ec, results] = co_await r.async_resolve(host, port, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::host_not_found) co_return Error("no such host");
  if (ec) co_return Error(reasonOf(ec));
  std::vector<tcp::endpoint> eps;
  for (const auto& e : results) eps.push_back(e.endpoint());
  if (eps.empty()) co_return Error("no such host");
  co_return eps;
}

DirectDialer::DirectDialer(DialLimits limits, std::shared_ptr<TlsClientConfig> tls, ResolveFn resolve)
    : limits_(limits), tls_(std::move(tls)), resolve_(std::move(resolve)) {
  if (!resolve_) resolve_ = systemResolve;
}

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::experimental::deferred;

Error timeoutError(const tcp::endpoint& ep) {
  return Error("dial tcp " + endpointText(ep) + ": i/o timeout", ErrorKind::Timeout);
}

Error connectError(const tcp::endpoint& ep, const std::error_code& ec) {
  return Error("dial tcp " + endpointText(ep) + ": connect: " + reasonOf(ec));
}

// The time the next of `triesLeft` tries may take: an even share of what is left before the
// deadline, at least `minShare`, never past the deadline; none once the deadline has passed.
std::optional<Clock::duration> timeShare(Clock::time_point deadline, std::size_t triesLeft,
                                         Clock::duration minShare) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto share = left / static_cast<long>(triesLeft);
  return std::min<Clock::duration>(std::max<Clock::duration>(share, minShare), left);
}

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// What one address family's side of the race ends with: its connected socket, or the error
// of its first failed try (none when it was stopped before it tried anything).
struct SideResult {
  std::optional<TcpConn> sock;
  std::optional<Error> err;
};

// One family's addresses, tried one after another, each try within its share of the time
// left. Every socket it opens is its own: a try that loses (its time share ran out, or the
// race was decided elsewhere) ends by asio's cancellation and the socket closes here, on
// the strand, never from outside. The fallback side first waits for `startGate` (the delay,
// or the primaries' failure, which cancels the gate); the primary side cancels `failGate`
// when it has failed.
asio::awaitable<SideResult> raceSide(std::vector<tcp::endpoint> eps, Clock::time_point deadline,
                                     DialLimits lim, asio::steady_timer* startGate,
                                     asio::steady_timer* failGate) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  SideResult out;
  if (!eps.empty() && startGate) {
    (void)co_await startGate->async_wait(asTuple);
  }
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (co_await cancelled()) break;
    const auto& ep = eps[i];
    auto share = timeShare(deadline, eps.size() - i, lim.minShare);
    if (!share) {
      if (!out.err) out.err = timeoutError(ep);
      break;
    }

    tcp::socket sock(ex);
    asio::steady_timer limit(ex, *share);
    std::error_code cec = startConnect(sock, ep);
    bool timedOut = false;
    while (cec == asio::error::in_progress) {
      // The group passes the race's cancellation on to both operations.
      auto [order, wec, tec] =
          co_await asio::experimental::make_parallel_group(
              sock.async_wait(tcp::socket::wait_write, deferred), limit.async_wait(deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)tec;
      timedOut = order[0] == 1;
      if (timedOut) {
        cec = asio::error::timed_out;
      } else {
        cec = wec ? wec : connectOutcome(sock);
      }
    }
    if (co_await cancelled()) break;
    if (!timedOut && !cec) {
      setConnectionOptions(sock.native_handle(), lim.keepAliveIdle, lim.keepAliveInterval);
      out.sock.emplace(TcpConn{std::move(sock), ep});
      co_return out;
    }
    Error e = timedOut ? timeoutError(ep) : connectError(ep, cec);
    if (!out.err) out.err = std::move(e);
  }
  if (failGate) failGate->cancel();
  co_return out;
}

// The try of dialInTurn under way, shared with the handlers that may stop it: its time share's
// expiry and the request's cancellation. Used on the dial's strand only.
struct TryWatch {
  tcp::socket* sock = nullptr;  // the try's socket, while the try is under way
  std::uint32_t tryId = 0;      // moves on as a try begins and as it ends
  bool timedOut = false;

  std::uint32_t begin(tcp::socket& s) {
    sock = &s;
    timedOut = false;
    return ++tryId;
  }
  void end() {
    sock = nullptr;
    ++tryId;
  }
  // Ends the connect under way, if any: it completes with operation_aborted.
  void stopTry() {
    if (!sock) return;
    std::error_code ignored;
    sock->cancel(ignored);
  }
};

// Decides the race as the sides end: the first connection wins and stops the rest; so does
// the request's cancellation; and once both sides have failed, the cancellation watch is
// stopped. Called on the dial's strand, one completion at a time.
struct RaceCondition {
  int sidesLeft = 2;
  asio::cancellation_type_t operator()(const std::exception_ptr&, const SideResult& r) {
    if (r.sock || --sidesLeft == 0) return asio::cancellation_type::terminal;
    return asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&) {
    return asio::cancellation_type::terminal;
  }
};

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// host:port as an address when both are literal (an IP address and a decimal port), else none.
// Nearly every dial goes to the one configured server: the thread's last answer is kept.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  struct Last {
    std::string host, port;
    std::optional<tcp::endpoint> ep;
  };
  thread_local Last last;
  if (host == last.host && port == last.port && !last.host.empty()) return last.ep;
  std::optional<tcp::endpoint> ep;
  std::error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  unsigned long n = 0;
  if (!aec && allDigits(port) &&
      std::from_chars(port.data(), port.data() + port.size(), n).ec == std::errc() && n <= 65535) {
    ep.emplace(literal, static_cast<unsigned short>(n));
  }
  last = Last{host, port, ep};
  return ep;
}

// A lookup's outcome, filled on the dial's strand by a lookup that may outlive the dial.
struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::optional<Result<std::vector<tcp::endpoint>>> result;
  asio::steady_timer wake;
};

asio::awaitable<void> lookupDone(std::shared_ptr<Lookup> l) {
  if (!l->result) (void)co_await l->wake.async_wait(asTuple);
}

// The addresses of one family in turn (DirectDialer::dialInTurn), the connection made handed
// to `finish`, which turns it into what the caller wants: a plain dial then needs no frame
// of its own around this one.
template <class Out, class Finish>
asio::awaitable<Result<Out>> connectInTurn(std::vector<tcp::endpoint> eps, Clock::time_point deadline,
                                           std::shared_ptr<CancelSignal> cancel, DialLimits limits,
                                           Finish finish) {
  // One address family, so no race: the addresses are tried one after another in this
  // coroutine, each try its own socket, ended by its time share or the request's cancellation
  // and closed here. This is the path of nearly every dial, so it spawns nothing, and a try
  // is a plain connect: its time share and the cancellation cancel the socket's connect from
  // handlers of their own, cheaper than racing three operations in a group.
  auto ex = co_await asio::this_coro::executor;
  auto cancelError = [&] { return cancel ? cancel->reason() : Error::canceled(); };
  auto watch = makeRecycled<TryWatch>();
  CancelSignal::Registration reg;
  if (cancel) {
    // The signal may fire on any thread: the socket is touched on the dial's strand only.
    reg = cancel->onFire([watch, ex] {
      asio::post(ex, [watch] { watch->stopTry(); });
    });
  }
  std::optional<Error> first;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (cancel && cancel->fired()) co_return cancelError();
    const auto& ep = eps[i];
    auto share = timeShare(deadline, eps.size() - i, limits.minShare);
    if (!share) {
      if (!first) first = timeoutError(ep);
      break;
    }
    tcp::socket sock(ex);
    asio::steady_timer limit(ex, *share);
    const std::uint32_t id = watch->begin(sock);
    limit.async_wait([watch, id](std::error_code ec) {
      // A wait that expired as its try ended finds another try, or none, under way.
      if (ec || watch->tryId != id) return;
      watch->timedOut = true;
      watch->stopTry();
    });
    std::error_code cec = startConnect(sock, ep);
    while (cec == asio::error::in_progress) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, asTuple);
      cec = wec ? wec : connectOutcome(sock);
    }
    watch->end();
    limit.cancel();
    if (cancel && cancel->fired()) co_return cancelError();
    // A connection made as the time share ran out still counts.
    if (!cec) {
      setConnectionOptions(sock.native_handle(), limits.keepAliveIdle, limits.keepAliveInterval);
      co_return finish(TcpConn{std::move(sock), ep});
    }
    if (!first) first = watch->timedOut ? timeoutError(ep) : connectError(ep, cec);
  }
  co_return first ? *first : cancelError();
}

}  // namespace

asio::awaitable<Result<TcpConn>> DirectDialer::dialInTurn(std::vector<tcp::endpoint> eps,
                                                          Clock::time_point deadline,
                                                          std::shared_ptr<CancelSignal> cancel) {
  return connectInTurn<TcpConn>(std::move(eps), deadline, std::move(cancel), limits_,
                                [](TcpConn c) { return c; });
}

asio::awaitable<Result<TcpConn>> DirectDialer::dialTcp(std::string host, std::string port,
                                                       Strand strand,
                                                       std::shared_ptr<CancelSignal> cancel) {
  QUORVIA_ASSERT_STRAND(strand);
  const auto deadline = Clock::now() + limits_.connect;
  // A literal address, nearly every dial: straight to the connect, without a frame of its own.
  if (auto ep = literalEndpoint(host, port)) {
    return dialInTurn(std::vector<tcp::endpoint>{*ep}, deadline, std::move(cancel));
  }
  return lookUpAndDial(std::move(host), std::move(port), std::move(strand), std::move(cancel), deadline);
}

asio::awaitable<Result<TcpConn>> DirectDialer::lookUpAndDial(std::string host, std::string port,
                                                             Strand strand,
                                                             std::shared_ptr<CancelSignal> cancel,
                                                             Clock::time_point deadline) {
  auto cancelError = [&] { return cancel ? cancel->reason() : Error::canceled(); };
  if (cancel && cancel->fired()) co_return cancelError();

  std::vector<tcp::endpoint> eps;
  {
    // The system resolver cannot be interrupted: the lookup runs on its own and a result that
    // comes after the dial has ended is dropped. It holds no socket.
    auto lookup = std::make_shared<Lookup>(strand);
    asio::co_spawn(
        strand,
        [resolve = resolve_, host, port, lookup, strand]() -> asio::awaitable<void> {
          auto r = co_await resolve(host, port, strand);
          lookup->result.emplace(std::move(r));
          lookup->wake.cancel();
        },
        asio::detached);
    asio::steady_timer limit(strand, deadline);
    auto w = co_await (lookupDone(lookup) || limit.async_wait(asTuple) || untilCanceled(cancel));
    if (w.index() == 2) co_return cancelError();
    if (w.index() == 1) {
      co_return Error("dial tcp: lookup " + host + ": i/o timeout", ErrorKind::Timeout);
    }
    if (!lookup->result->ok()) co_return lookup->result->error().wrap("dial tcp: lookup " + host);
    eps = std::move(lookup->result->value());
  }

  const bool v4 = eps.front().address().is_v4();
  auto sameFamily = [v4](const tcp::endpoint& ep) { return ep.address().is_v4() == v4; };
  if (std::all_of(eps.begin(), eps.end(), sameFamily)) {
    co_return co_await dialInTurn(std::move(eps), deadline, cancel);
  }
  std::vector<tcp::endpoint> primaries, fallbacks;
  for (const auto& ep : eps) (sameFamily(ep) ? primaries : fallbacks).push_back(ep);

  // Both sides and the cancellation watch are children of this coroutine on its strand; the
  // group ends only when all three have ended, so no try outlives the dial.
  asio::steady_timer fallbackGate(strand, limits_.fallbackDelay);
  auto [order, e1, primary, e2, fallback, e3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, raceSide(std::move(primaries), deadline, limits_, nullptr, &fallbackGate),
                         asio::experimental::deferred),
          asio::co_spawn(strand, raceSide(std::move(fallbacks), deadline, limits_, &fallbackGate, nullptr),
                         asio::experimental::deferred),
          asio::co_spawn(strand, untilCanceled(cancel), asio::experimental::deferred))
          .async_wait(RaceCondition{}, asio::use_awaitable);
  (void)e1;
  (void)e2;
  (void)e3;
  for (std::size_t i : order) {
    if (i == 0 && primary.sock) co_return std::move(*primary.sock);
    if (i == 1 && fallback.sock) co_return std::move(*fallback.sock);
  }
  if (cancel && cancel->fired()) co_return cancelError();
  if (primary.err) co_return *primary.err;
  if (fallback.err) co_return *fallback.err;
  co_return cancelError();
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> DirectDialer::tlsClient(
    TcpConn conn, std::string host, Strand strand, std::shared_ptr<CancelSignal> cancel) {
  QUORVIA_ASSERT_STRAND(strand);
  auto stream = std::make_shared<TlsStream>(TlsSocket(std::move(conn.socket), tls_->context()),
                                            strand, conn.remote);
  // The handshake has no time limit of its own; the request's cancellation ends it.
  auto r = co_await (tlsHandshake(*stream, host) || untilCanceled(cancel));
  if (r.index() == 1 || (cancel && cancel->fired())) {
    stream->close();
    co_return cancel ? cancel->reason() : Error::canceled();
  }
  auto& hs = std::get<0>(r);
  if (!hs.ok()) {
    stream->close();
    co_return hs.error();
  }
  co_return stream;
}

namespace {

asio::awaitable<Result<DialedConn>> dialAny(DirectDialer& dialer, const ConnectMethod& cm, Strand strand,
                                            std::shared_ptr<CancelSignal> cancel) {
  if (!cm.proxy.empty()) {
    co_return Error("proxyconnect tcp: upstream proxies are not supported by this dialer");
  }
  QUORVIA_ASSERT_STRAND(strand);
  auto host = cm.host();
  auto sock = co_await dialer.dialTcp(host, cm.port(), strand, cancel);
  if (!sock.ok()) co_return sock.error();
  DialedConn out;
  if (cm.scheme == "https") {
    auto tls = co_await dialer.tlsClient(std::move(sock.value()), host, strand, cancel);
    if (!tls.ok()) co_return tls.error();
    out.stream = std::move(tls.value());
  } else {
    out.stream = makeRecycled<TcpStream>(std::move(sock.value().socket), strand, sock.value().remote);
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<DialedConn>> DirectDialer::dial(const ConnectMethod& cm, Strand strand,
                                                       std::shared_ptr<CancelSignal> cancel) {
  // Plain HTTP to a literal address, nearly every dial: the connect's own coroutine makes the
  // stream, with no frame around it.
  if (cm.proxy.empty() && cm.scheme == "http") {
    if (auto ep = literalEndpoint(cm.host(), cm.port())) {
      QUORVIA_ASSERT_STRAND(strand);
      return connectInTurn<DialedConn>(
          std::vector<tcp::endpoint>{*ep}, Clock::now() + limits_.connect, std::move(cancel), limits_,
          [strand](TcpConn c) {
            DialedConn out;
            out.stream = makeRecycled<TcpStream>(std::move(c.socket), strand, c.remote);
            return out;
          });
    }
  }
  return dialAny(*this, cm, std::move(strand), std::move(cancel));
}

}  // namespace quorvia
