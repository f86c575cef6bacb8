#include "upstream/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "upstream/mailbox.h"

namespace quorvia {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

struct DialEvent {
  enum Kind { Canceled, Deadline, Resolved, StartFallback, SideDone };
  DialEvent() = default;
  explicit DialEvent(Kind k) : kind(k) {}
  Kind kind = Canceled;
  int side = 0;
  std::shared_ptr<tcp::socket> sock;
  std::optional<Error> err;
  std::vector<tcp::endpoint> eps;
};
using DialBox = Mailbox<DialEvent>;

// One family's addresses, tried one after another. Lives on the dial's strand.
struct Side {
  std::vector<tcp::endpoint> eps;
  std::shared_ptr<tcp::socket> current;
  bool started = false;
  bool stopped = false;
  bool done = false;

  void stop() {
    stopped = true;
    if (current) {
      std::error_code ec;
      current->close(ec);
    }
  }
};

struct Race {
  Side sides[2];
};

Error timeoutError(const tcp::endpoint& ep) {
  return Error("dial tcp " + endpointText(ep) + ": i/o timeout", ErrorKind::Timeout);
}

void tuneSocket(tcp::socket& s, const DialLimits& lim) {
  std::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  s.set_option(tcp::no_delay(true), ec);
  int fd = s.native_handle();
  int idle = static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(lim.keepAliveIdle).count()));
  int intvl = static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(lim.keepAliveInterval).count()));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
}

asio::awaitable<void> runSide(std::shared_ptr<Race> race, int which, std::shared_ptr<DialBox> box,
                              Strand strand, Clock::time_point deadline, DialLimits lim) {
  Side& side = race->sides[which];
  std::optional<Error> first;
  for (std::size_t i = 0; i < side.eps.size() && !side.stopped; ++i) {
    const auto ep = side.eps[i];
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (!first) first = timeoutError(ep);
      break;
    }
    auto share = left / static_cast<long>(side.eps.size() - i);
    share = std::min<Clock::duration>(std::max<Clock::duration>(share, lim.minShare), left);

    auto sock = std::make_shared<tcp::socket>(strand);
    side.current = sock;
    auto state = std::make_shared<int>(0);  // 0 connecting, 1 timed out, 2 finished
    asio::steady_timer timer(strand);
    timer.expires_after(share);
    timer.async_wait([sock, state](std::error_code ec) {
      if (ec || *state != 0) return;
      *state = 1;
      std::error_code e;
      sock->close(e);
    });
    auto [ec] = co_await sock->async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
    bool timedOut = *state == 1;
    *state = 2;
    timer.cancel();
    side.current.reset();
    if (side.stopped) {
      std::error_code e;
      sock->close(e);
      break;
    }
    if (!ec) {
      tuneSocket(*sock, lim);
      DialEvent ev;
      ev.kind = DialEvent::SideDone;
      ev.side = which;
      ev.sock = std::move(sock);
      box->post(std::move(ev));
      co_return;
    }
    Error e = timedOut ? timeoutError(ep)
                       : Error("dial tcp " + endpointText(ep) + ": connect: " + reasonOf(ec));
    if (!first) first = std::move(e);
  }
  DialEvent ev;
  ev.kind = DialEvent::SideDone;
  ev.side = which;
  ev.err = first ? *first : Error::canceled();
  box->post(std::move(ev));
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<tcp::socket>>> DirectDialer::dialTcp(
    std::string host, std::string port, Strand strand, std::shared_ptr<CancelSignal> cancel) {
  const auto deadline = Clock::now() + limits_.connect;
  auto box = DialBox::make(strand, 16);
  CancelSignal::Registration reg;
  if (cancel) {
    reg = cancel->onFire([box] { box->post(DialEvent{DialEvent::Canceled}); });
  }
  auto cancelError = [&] { return cancel ? cancel->reason() : Error::canceled(); };
  asio::steady_timer deadlineTimer(strand);
  deadlineTimer.expires_at(deadline);
  deadlineTimer.async_wait([box](std::error_code ec) {
    if (!ec) box->post(DialEvent{DialEvent::Deadline});
  });

  std::vector<tcp::endpoint> eps;
  std::error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  if (!aec && allDigits(port) && std::stoul(port) <= 65535) {
    eps.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
  } else {
    // The system resolver cannot be interrupted; a lookup that outlives the dial finishes
    // on its own and its result is dropped.
    asio::co_spawn(
        strand,
        [resolve = resolve_, host, port, box, strand]() -> asio::awaitable<void> {
          auto r = co_await resolve(host, port, strand);
          DialEvent ev{DialEvent::Resolved};
          if (r.ok()) {
            ev.eps = std::move(r.value());
          } else {
            ev.err = r.error();
          }
          box->post(std::move(ev));
        },
        asio::detached);
    for (;;) {
      auto ev = co_await box->receive();
      if (!ev || ev->kind == DialEvent::Canceled) co_return cancelError();
      if (ev->kind == DialEvent::Deadline) {
        co_return Error("dial tcp: lookup " + host + ": i/o timeout", ErrorKind::Timeout);
      }
      if (ev->kind != DialEvent::Resolved) continue;
      if (ev->err) co_return ev->err->wrap("dial tcp: lookup " + host);
      eps = std::move(ev->eps);
      break;
    }
  }

  auto race = std::make_shared<Race>();
  const bool v4 = eps.front().address().is_v4();
  for (const auto& ep : eps) race->sides[ep.address().is_v4() == v4 ? 0 : 1].eps.push_back(ep);
  const bool haveFallbacks = !race->sides[1].eps.empty();

  auto startSide = [&](int which) {
    race->sides[which].started = true;
    asio::co_spawn(strand, runSide(race, which, box, strand, deadline, limits_), asio::detached);
  };
  startSide(0);
  asio::steady_timer fallbackTimer(strand);
  if (haveFallbacks) {
    fallbackTimer.expires_after(limits_.fallbackDelay);
    fallbackTimer.async_wait([box](std::error_code ec) {
      if (!ec) box->post(DialEvent{DialEvent::StartFallback});
    });
  }
  auto stopAll = [&] {
    fallbackTimer.cancel();
    race->sides[0].stop();
    race->sides[1].stop();
  };

  std::optional<Error> primaryError;
  for (;;) {
    auto ev = co_await box->receive();
    if (!ev || ev->kind == DialEvent::Canceled) {
      stopAll();
      co_return cancelError();
    }
    if (ev->kind == DialEvent::StartFallback) {
      if (!race->sides[1].started) startSide(1);
      continue;
    }
    if (ev->kind != DialEvent::SideDone) continue;  // the deadline shows in the tries' own shares
    Side& side = race->sides[ev->side];
    side.done = true;
    if (ev->sock) {
      stopAll();
      co_return ev->sock;
    }
    if (ev->side == 0) {
      primaryError = ev->err;
      if (!haveFallbacks || race->sides[1].done) co_return *primaryError;
      if (!race->sides[1].started) {
        fallbackTimer.cancel();
        startSide(1);
      }
    } else if (race->sides[0].done) {
      co_return *primaryError;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> DirectDialer::tlsClient(
    std::shared_ptr<tcp::socket> sock, std::string host, Strand strand,
    std::shared_ptr<CancelSignal> cancel) {
  auto stream = std::make_shared<TlsStream>(TlsSocket(std::move(*sock), tls_->context()), strand);
  CancelSignal::Registration reg;
  if (cancel) reg = cancel->onFire([stream] { stream->close(); });
  auto r = co_await tlsHandshake(*stream, host);
  reg.reset();
  if (!r.ok()) {
    stream->close();
    if (cancel && cancel->fired()) co_return cancel->reason();
    co_return r.error();
  }
  co_return stream;
}

asio::awaitable<Result<DialedConn>> DirectDialer::dial(const ConnectMethod& cm, Strand strand,
                                                       std::shared_ptr<CancelSignal> cancel) {
  if (!cm.proxy.empty()) {
    co_return Error("proxyconnect tcp: upstream proxies are not supported by this dialer");
  }
  auto host = cm.host();
  auto sock = co_await dialTcp(host, cm.port(), strand, cancel);
  if (!sock.ok()) co_return sock.error();
  DialedConn out;
  if (cm.scheme == "https") {
    auto tls = co_await tlsClient(std::move(sock.value()), host, strand, cancel);
    if (!tls.ok()) co_return tls.error();
    out.stream = std::move(tls.value());
  } else {
    out.stream = std::make_shared<TcpStream>(std::move(*sock.value()), strand);
  }
  co_return out;
}

}  // namespace quorvia
