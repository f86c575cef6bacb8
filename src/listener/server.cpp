#include "listener/server.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/memoryTrim.h"
#include "common/tcpOptions.h"
#include "http/endpointText.h"
#include "listener/clientConnection.h"
#include "listener/listenSocket.h"

namespace quorvia {

namespace {

// Accept failures that say nothing about the listening socket itself: a full descriptor table
// or short memory passes once connections close, and a connection that broke while it waited
// in the queue is only that one connection's loss. A flood of connections must never end
// serving, so all of these are waited out.
bool temporaryAcceptError(const std::error_code& ec) {
  // The numbers below are errno values and mean something else in other categories, so an error
  // from elsewhere is never taken as temporary.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Whole seconds are written as seconds and the rest in milliseconds: 1000 gives "1s", 1500 gives
// "1500ms".
std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Lifts the soft limit to the hard one, which needs no privilege. Each client takes a descriptor,
// and a failure here just leaves the old limit in place.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

namespace {
// Relaxed order is enough, because readers only ask whether the number changed and no other data
// is published through it.
std::atomic<std::uint64_t> requestActivity{0};
}  // namespace

void noteRequestActivity() { requestActivity.fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<void> Server::quietWatch() {
  asio::steady_timer tick(ioc_);
  std::uint64_t seen = requestActivity.load(std::memory_order_relaxed);
  bool busy = false;
  for (;;) {
    tick.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::uint64_t now = requestActivity.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      busy = true;
    } else if (busy) {
      busy = false;
      // What a thread keeps for reuse is its own: each I/O thread hands its own back.
      for (auto& other : others_) asio::post(*other, [] { trimFreeMemory(); });
      trimFreeMemory();
    }
  }
}

Server::Server(asio::io_context& ioc, ListenerSettings settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      limits_(std::make_shared<const ListenerLimits>(settings_.limits)) {}

Server::~Server() = default;

Result<void> Server::listen() {
  auto acc = openListenSocket(ioc_, settings_.address);
  if (!acc) return acc.error();
  acceptor_.emplace(std::move(*acc));
  setClientSocketOptions();
  std::error_code ec;
  auto local = acceptor_->local_endpoint(ec);
  // The bound address is only used in error texts, so failing to read it falls back to the
  // configured one and does not fail listen().
  localText_ = ec ? settings_.address : endpointText(local);
  return {};
}

void Server::setClientSocketOptions() {
  // Set once here, not on every connection: Linux hands a listening socket's TCP options on to
  // each connection it accepts, so no accepted connection has to set them again.
  setConnectionOptions(acceptor_->native_handle(), limits_->keepAliveIdle, limits_->keepAliveInterval);
}

// Gives 0 before listen() has succeeded, and also when the socket's address can't be read.
unsigned short Server::port() const {
  if (!acceptor_) return 0;
  std::error_code ec;
  auto local = acceptor_->local_endpoint(ec);
  return ec ? 0 : local.port();
}

asio::awaitable<Error> Server::acceptLoop() {
  using asio::ip::tcp;
  if (!acceptor_) co_return Error("accept tcp: the listening socket is not open");
  std::chrono::milliseconds delay{0};
  asio::steady_timer backoff(ioc_);
  for (;;) {
    std::error_code ec;
    if (settings_.acceptFault) {
      if (auto injected = settings_.acceptFault()) ec = *injected;
    }
    // The connection belongs to the thread whose event loop it is accepted into, for its
    // whole life: the threads take turns.
    asio::io_context& home = nextHome();
    ClientSocket socket(home);
    if (!ec) {
      auto [e] = co_await acceptor_->async_accept(
          socket, asio::experimental::as_tuple(asio::use_awaitable));
      ec = e;
    }
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      startConnection(home, std::move(socket));
      continue;
    }
    if (temporaryAcceptError(ec)) {
      const auto& l = settings_.limits;
      delay = delay.count() == 0 ? l.acceptBackoffMin : std::min(delay * 2, l.acceptBackoffMax);
      listenerLog(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", localText_,
                              systemErrorText(ec), delayText(delay)));
      backoff.expires_after(delay);
      (void)co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    std::error_code ignored;
    acceptor_->close(ignored);
    co_return Error("accept tcp " + localText_ + ": " + systemErrorText(ec));
  }
}

asio::io_context& Server::nextHome() {
  if (others_.empty()) return ioc_;
  const std::size_t turn = turn_++ % (others_.size() + 1);
  return turn == 0 ? ioc_ : *others_[turn - 1];
}

void Server::startConnection(asio::io_context& home, ClientSocket socket) {
  if (&home == &ioc_) {
    std::make_shared<ClientConnection>(std::move(socket), settings_.handler, limits_)->start();
    return;
  }
  // Made on its own thread, so that what it allocates is freed where it was allocated.
  asio::post(home, [socket = std::move(socket), handler = settings_.handler,
                    limits = limits_]() mutable {
    std::make_shared<ClientConnection>(std::move(socket), std::move(handler), std::move(limits))
        ->start();
  });
}

Error Server::serve(unsigned threads) {
  raiseOpenFileLimit();
  if (!acceptor_) {
    if (auto r = listen(); !r) return r.error();
  }
  Error result("http: server stopped");
  asio::co_spawn(ioc_, acceptLoop(), [this, &result](std::exception_ptr ep, Error e) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& ex) {
        result = Error(ex.what());
      } catch (...) {
        result = Error("accept loop failed");
      }
    } else {
      result = std::move(e);
    }
    ioc_.stop();
  });
  asio::co_spawn(ioc_, quietWatch(), asio::detached);
  // One event loop per thread, each run by that thread alone. This thread's loop also accepts.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> keepRunning;
  for (unsigned i = 1; i < threads; ++i) {
    others_.push_back(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    keepRunning.emplace_back(others_.back()->get_executor());
  }
  std::vector<std::thread> pool;
  for (auto& other : others_) pool.emplace_back([&ioc = *other] { ioc.run(); });
  ioc_.run();
  keepRunning.clear();
  for (auto& other : others_) other->stop();
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace quorvia
