#include "listener/clientConnection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/dispatch.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <variant>

#include "common/logInit.h"
#include "common/recycled.h"
#include "common/sendNow.h"
#include "common/spareBuffers.h"
#include "common/splicePipe.h"
#include "common/strandCheck.h"
#include "http/byteClasses.h"
#include "http/endpointText.h"
#include "http/headerMap.h"
#include "listener/clientAnswer.h"
#include "listener/listenSocket.h"
#include "listener/requestBody.h"
#include "codec/requestHeadParser.h"
#include "listener/stackTrace.h"

namespace quorvia {

namespace {


constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see the release notes of quorvia-proxy";

// The token "100-continue" in an Expect value, bounded by the value's ends, blanks, tabs or
// commas, without regard to ASCII case.
bool expectsContinue(std::string_view v) {
  constexpr std::string_view tok = "100-continue";
  for (std::size_t i = 0; i + tok.size() <= v.size(); ++i) {
    if (!equalsIgnoreCase(v.substr(i, tok.size()), tok)) continue;
    auto boundary = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    bool left = i == 0 || boundary(v[i - 1]);
    bool right = i + tok.size() == v.size() || boundary(v[i + tok.size()]);
    if (left && right) return true;
  }
  return false;
}

// The operation an idle connection keeps pending, its readiness wait, comes from the thread's
// recycled blocks, sized to the 16 bytes: from asio's own cache it would take the first cached
// block big enough, often several times its size, held for as long as the connection idles;
// from the heap it would cost a heap call per request.
using WaitAllocator = Recycled<char>;

}  // namespace

struct ClientConnection::Cycle {
  // The request cancellation of the request being served; nullptr between requests.
  std::shared_ptr<CancelSignal> reqCancel;
  std::string wbuf;
  std::unique_ptr<Error> writeError;  // rare: no room for it in every cycle
  StrandMutex writeLock;
  Deadline writeDeadline;
  // A read or write under a deadline, and the signal that cancels it alone when the timer
  // finds its deadline passed.
  Clock::time_point timedReadDeadline;
  Clock::time_point timedWriteDeadline;
  asio::cancellation_signal readCancel;
  asio::cancellation_signal writeCancel;
  std::size_t headBudget = 0;
  Timed timedRead = Timed::Off;
  Timed timedWrite = Timed::Off;

  ~Cycle() {
    if (wbuf.empty()) spare::giveString(wbuf);
  }
  // Made and dropped once per request on a kept-alive connection: from the thread's recycled
  // blocks, not the heap.
  static void* operator new(std::size_t n) { return recycling::allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { recycling::deallocate(p, n); }
};

namespace {

// Both halves of a request's exchange with the client, made in one allocation; shared pointers
// to either keep both.
struct RequestParts {
  RequestBody body;
  ClientAnswer answer;

  RequestParts(const std::shared_ptr<ClientConnection>& conn, const RequestHead& head)
      : body(ExchangeLink(conn), head.contentLength, head.chunked, head.close, head.trailer),
        // The head's close already counts a "close" token in "Connection".
        answer(ExchangeLink(conn), body,
               AnswerRequest{head.method, head.protoMajor, head.protoMinor, head.close,
                             head.wants10KeepAlive, head.contentLength}) {}
};

}  // namespace

void listenerLog(std::string_view message) { Printf(message); }

// What reading a head came to: a head, a refusal to send, or nothing to say (the client went
// away, or the time limit passed).
struct ClientConnection::HeadOutcome {
  enum class What : std::uint8_t { Silent, Head, Refuse };
  What what = What::Silent;
  Refusal refusal = Refusal::BadRequest;
  static HeadOutcome head() { return HeadOutcome{What::Head}; }
  static HeadOutcome refuse(Refusal r) { return HeadOutcome{What::Refuse, r}; }
};

std::string_view connStateName(ConnState s) {
  switch (s) {
    case ConnState::ReadingHead: return "reading head";
    case ConnState::Serving: return "serving";
    case ConnState::Idle: return "idle";
    case ConnState::Lingering: return "lingering";
    case ConnState::TakenOver: return "taken over";
    case ConnState::Closed: return "closed";
  }
  return "unknown";
}

// The taken-over client connection.
class ClientConnection::TakenOverStream final : public ByteStream {
 public:
  explicit TakenOverStream(std::shared_ptr<ClientConnection> c) : conn_(std::move(c)) {}
  ~TakenOverStream() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    auto* c = conn_.get();
    co_return co_await onStrand(c->strand(), [c, buf]() { return c->rawReadSome(buf); });
  }
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    auto* c = conn_.get();
    co_return co_await onStrand(c->strand(), [c, data]() { return c->rawWriteAll(data); });
  }
  asio::awaitable<Result<void>> shutdownSend() override {
    auto* c = conn_.get();
    co_return co_await onStrand(
        c->strand(), [c]() -> asio::awaitable<Result<void>> { co_return c->shutdownSend(); });
  }
  void close() override {
    auto c = conn_;
    asio::post(c->strand(), [c] { c->transition(ConnState::Closed); });
  }
  asio::any_io_executor executor() override { return conn_->strand(); }

 private:
  std::shared_ptr<ClientConnection> conn_;
};

bool ClientConnection::transition(ConnState to) {
  using S = ConnState;
  const S from = state_;
  bool allowed = false;
  switch (from) {
    case S::ReadingHead: allowed = to == S::Serving || to == S::Lingering || to == S::Closed; break;
    case S::Serving: allowed = to != S::Serving; break;
    case S::Idle: allowed = to == S::ReadingHead || to == S::Closed; break;
    case S::Lingering:
    case S::TakenOver: allowed = to == S::Closed; break;
    // A socket closed under a failed answer stays closed whatever the request cycle does next.
    case S::Closed: allowed = false; break;
  }
  if (!allowed) {
#if defined(QUORVIA_CHECK_STRANDS)
    // Debug and sanitizer builds: any other refused move is a fault of the request cycle.
    if (from != S::Closed) {
      std::fprintf(stderr, "client connection: no move from %s to %s\n",
                   connStateName(from).data(), connStateName(to).data());
      std::abort();
    }
#endif
    return false;
  }
  state_ = to;
  if (to == S::Closed) {
    std::error_code ec;
    socket_.close(ec);
  }
  return true;
}


ClientConnection::ClientConnection(ClientSocket socket, std::shared_ptr<Handler> handler,
                                   const ListenerLimits& limits)
    : ClientConnection(std::move(socket), std::move(handler),
                       std::make_shared<const ListenerLimits>(limits)) {}

ClientConnection::ClientConnection(ClientSocket socket, std::shared_ptr<Handler> handler,
                                   std::shared_ptr<const ListenerLimits> limits)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      limits_(std::move(limits)),
      deadlines_(&ClientDeadlines::of(socket_.get_executor().context())) {
  std::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remoteAddr_ = endpointText(remote);
  auto local = socket_.local_endpoint(ec);
  if (!ec) localAddr_ = endpointText(local);
}

ClientConnection::~ClientConnection() {
  // First: until it has left, the queue may still look at this connection.
  deadlines_->remove(*this);
  cancelConnection();
}

void ClientConnection::cancelConnection() {
  connCanceled_ = true;
  // A request learns only that it was cancelled, not what broke the connection.
  if (cycle_ && cycle_->reqCancel) cycle_->reqCancel->fire();
}

void ClientConnection::releaseIdleBuffers() {
  // An idle keep-alive connection should cost next to nothing: give back what a large head
  // or body left behind. Unread bytes (a pipelined request) stay.
  rbuf_.release();
  if (cycle_->wbuf.empty()) spare::giveString(cycle_->wbuf);
}

StrandMutex& ClientConnection::writeLock() { return cycle_->writeLock; }

Error ClientConnection::readError(const std::error_code& ec) const {
  if (ec == asio::error::eof) return Error::eof();
  std::string prefix = fmt::format("read tcp {}->{}", localAddr_, remoteAddr_);
  if (ec == asio::error::timed_out) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);
  return Error(prefix + ": " + systemErrorText(ec));
}

Error ClientConnection::writeErrorText(const std::error_code& ec) const {
  std::string prefix = fmt::format("write tcp {}->{}", localAddr_, remoteAddr_);
  if (ec == asio::error::timed_out) return Error(prefix + ": i/o timeout", ErrorKind::Timeout);
  return Error(prefix + ": " + systemErrorText(ec));
}

asio::awaitable<std::pair<std::error_code, std::size_t>> ClientConnection::readSome(
    asio::mutable_buffer buf, Deadline deadline) {
  if (state_ == ConnState::Closed) {
    co_return std::pair{std::error_code(asio::error::bad_descriptor), std::size_t{0}};
  }
  if (!deadline) {
    auto [ec, n] = co_await socket_.async_read_some(buf, asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  if (Clock::now() >= *deadline) {
    co_return std::pair{std::error_code(asio::error::timed_out), std::size_t{0}};
  }
  {
    std::error_code ec;
    std::size_t n = 0;
    if (tryReadReported(buf, ec, n)) co_return std::pair{ec, n};
  }
  // The connection's one queued deadline cancels the read (see armTimer).
  cycle_->timedReadDeadline = *deadline;
  cycle_->timedRead = Timed::Pending;
  armTimer(*deadline);
  auto [ec, n] = co_await socket_.async_read_some(
      buf, asio::bind_cancellation_slot(cycle_->readCancel.slot(),
                                        asio::experimental::as_tuple(asio::use_awaitable)));
  cycle_->readCancel.slot().clear();
  const bool timedOut = cycle_->timedRead == Timed::Expired;
  cycle_->timedRead = Timed::Off;
  // Bytes that arrived count even when the deadline passed at the same moment.
  if (n > 0) co_return std::pair{std::error_code(), n};
  if (timedOut) co_return std::pair{std::error_code(asio::error::timed_out), std::size_t{0}};
  co_return std::pair{ec, n};
}

bool ClientConnection::tryReadReported(asio::mutable_buffer buf, std::error_code& ec,
                                       std::size_t& n) {
  if (!readable_ || buf.size() == 0) return false;
  // What the readiness wait saw is taken at once: an asynchronous read would find it as well,
  // but complete through one more pass of the event loop.
  readable_ = false;
  const ssize_t got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (got > 0) {
    n = static_cast<std::size_t>(got);
    return true;
  }
  if (got == 0) {
    ec = asio::error::eof;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  ec = std::error_code(errno, std::system_category());
  return true;
}

asio::awaitable<Result<std::size_t>> ClientConnection::fill(std::size_t max) {
  if (max == 0) max = 1;
  auto room = rbuf_.prepare(max);
  auto [ec, n] = co_await readSome(asio::buffer(room.data(), room.size()), readDeadline_);
  rbuf_.commit(n);
  if (n > 0) co_return n;
  co_return readFailed(ec);
}

Error ClientConnection::readFailed(std::error_code ec) {
  if (!ec) ec = asio::error::eof;
  Error e = readError(ec);
  cancelConnection();
  return e;
}

asio::awaitable<Result<std::size_t>> ClientConnection::readDirect(std::span<char> buf) {
  auto [ec, n] = co_await readSome(asio::buffer(buf.data(), buf.size()), readDeadline_);
  if (n > 0) co_return n;
  co_return readFailed(ec);
}

ClientConnection::Start ClientConnection::tryRequestStart() {
  if (buffered().size() < 4) {
    // Only bytes already reported, and only with time left; anything else takes a wait.
    if (state_ == ConnState::Closed || !readable_ ||
        (readDeadline_ && Clock::now() >= *readDeadline_)) {
      return Start::Wait;
    }
    auto room = rbuf_.prepare(limits_->readBuffer);
    std::error_code ec;
    std::size_t n = 0;
    if (!tryReadReported(asio::buffer(room.data(), room.size()), ec, n)) return Start::Wait;
    rbuf_.commit(n);
    if (n == 0) {
      // As fill() ends a failed read.
      cancelConnection();
      return Start::Gone;
    }
    if (buffered().size() < 4) return Start::Wait;
  }
  readDeadline_.reset();
  return Start::Here;
}

asio::awaitable<bool> ClientConnection::requestStart() {
  for (;;) {
    const Start s = tryRequestStart();
    if (s != Start::Wait) co_return s == Start::Here;
    if (!co_await fill(limits_->readBuffer)) co_return false;
  }
}

// ---- Writing ----------------------------------------------------------------------------

std::error_code ClientConnection::writeRefused() const {
  if (state_ == ConnState::Closed) return asio::error::bad_descriptor;
  const Deadline& deadline = cycle_->writeDeadline;
  if (deadline && Clock::now() >= *deadline) return asio::error::timed_out;
  return {};
}

asio::awaitable<std::error_code> ClientConnection::waitWritable() {
  if (!cycle_->writeDeadline) {
    auto [ec] = co_await socket_.async_wait(ClientSocket::wait_write,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // The connection's one queued deadline cancels the wait (see armTimer).
  cycle_->timedWriteDeadline = *cycle_->writeDeadline;
  cycle_->timedWrite = Timed::Pending;
  armTimer(*cycle_->writeDeadline);
  auto [ec] = co_await socket_.async_wait(
      ClientSocket::wait_write,
      asio::bind_cancellation_slot(cycle_->writeCancel.slot(),
                                   asio::experimental::as_tuple(asio::use_awaitable)));
  cycle_->writeCancel.slot().clear();
  const bool timedOut = cycle_->timedWrite == Timed::Expired;
  cycle_->timedWrite = Timed::Off;
  if (timedOut) co_return std::error_code(asio::error::timed_out);
  co_return ec;
}

asio::awaitable<std::error_code> ClientConnection::writeRaw(std::span<const char> data) {
  QUORVIA_ASSERT_STRAND(strand());
  for (;;) {
    if (auto refused = writeRefused()) co_return refused;
    std::error_code ec;
    data = data.subspan(sendNow(socket_.native_handle(), data, ec));
    if (ec || data.empty()) co_return ec;
    if (auto waited = co_await waitWritable()) co_return waited;
  }
}

asio::awaitable<Result<void>> ClientConnection::spliceFrom(int pipeFd, std::size_t n) {
  QUORVIA_ASSERT_STRAND(strand());
  // (No co_await inside a conditional expression: this compiler may destroy its result twice.)
  if (!tryFlush()) {
    if (auto flushed = co_await flush(); !flushed) co_return flushed;
  } else if (cycle_->writeError) {
    co_return *cycle_->writeError;
  }
  std::error_code ec;
  makeSpliceable(socket_, ec);
  while (!ec && n > 0) {
    if ((ec = writeRefused())) break;
    // An end of input here is a pipe found empty that holds `n` bytes: not the client's
    // doing, but the answer cannot go on either.
    const std::size_t moved = spliceNow(pipeFd, socket_.native_handle(), n, ec);
    n -= moved;
    if (!ec && moved == 0) ec = co_await waitWritable();
  }
  if (ec) co_return failWrites(ec);
  co_return Result<void>();
}

const Error& ClientConnection::failWrites(const std::error_code& ec) {
  cycle_->writeError = std::make_unique<Error>(writeErrorText(ec));
  cancelConnection();
  return *cycle_->writeError;
}

bool ClientConnection::writeFailed() const { return cycle_->writeError != nullptr; }

Result<void> ClientConnection::writeResult() const {
  if (cycle_->writeError) return *cycle_->writeError;
  return Result<void>();
}

bool ClientConnection::tryBuffer(std::span<const char> data) {
  if (cycle_->writeError) return false;
  const std::size_t cap = limits_->writeBuffer;
  if (data.size() > cap - std::min(cap, cycle_->wbuf.size())) return false;
  reserveWriteBuffer(data.size());
  cycle_->wbuf.append(data.data(), data.size());
  return true;
}

asio::awaitable<Result<void>> ClientConnection::buffer(std::span<const char> data) {
  const std::size_t cap = limits_->writeBuffer;
  while (!tryBuffer(data)) {
    if (cycle_->writeError) co_return *cycle_->writeError;
    if (cycle_->wbuf.empty()) {
      // A large write with nothing buffered goes straight out, without a copy.
      if (auto ec = co_await writeRaw(data)) co_return failWrites(ec);
      co_return Result<void>();
    }
    reserveWriteBuffer(data.size());
    const std::size_t room = cap - std::min(cap, cycle_->wbuf.size());
    cycle_->wbuf.append(data.data(), room);
    data = data.subspan(room);
    auto r = co_await flush();
    if (!r) co_return r;
  }
  co_return Result<void>();
}

void ClientConnection::reserveWriteBuffer(std::size_t adding) {
  const std::size_t cap = limits_->writeBuffer;
  // Room for a short answer at once (the buffer was given back while the connection idled),
  // instead of growing piece by piece; no more than that, since connections that answer at the
  // same time each hold theirs. (A given-back string still has its few bytes of inline room.)
  const std::size_t room = std::min<std::size_t>(cap, 1024);
  if (cycle_->wbuf.capacity() < room && cycle_->wbuf.empty()) spare::takeString(cycle_->wbuf, room);
  if (cycle_->wbuf.capacity() < room) {
    cycle_->wbuf.reserve(std::min(cap, std::max(room, cycle_->wbuf.size() + adding)));
  }
}

bool ClientConnection::tryFlush() {
  QUORVIA_ASSERT_STRAND(strand());
  if (cycle_->writeError || cycle_->wbuf.empty()) return true;
  // A closed socket and a passed deadline are reported by flush().
  if (writeRefused()) return false;
  std::error_code ec;
  const std::size_t n = sendNow(socket_.native_handle(), cycle_->wbuf, ec);
  if (!ec && n < cycle_->wbuf.size()) {
    cycle_->wbuf.erase(0, n);
    return false;
  }
  cycle_->wbuf.clear();
  if (ec) failWrites(ec);
  return true;
}

asio::awaitable<Result<void>> ClientConnection::flush() {
  if (tryFlush()) co_return writeResult();
  auto ec = co_await writeRaw(cycle_->wbuf);
  cycle_->wbuf.clear();
  if (ec) co_return failWrites(ec);
  co_return Result<void>();
}

Result<void> ClientConnection::shutdownSend() {
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return Error("shutdown: " + systemErrorText(ec));
  return {};
}

// ---- The socket's readiness watch -------------------------------------------------------

void ClientConnection::startBackgroundRead() {
  if (state_ != ConnState::Serving || watch_ == Watch::Request) return;
  // A byte already read ahead is the start of the next request: nothing to watch for.
  if (!buffered().empty()) return;
  // From here on the handler may wait as long as it likes for the upstream server.
  readDeadline_.reset();
  startWatch(Watch::Request);
}

// The readiness wait's handler. Its allocator comes with its type, not as a member beside it,
// so that it adds nothing to the operation that every idle connection keeps pending.
struct ClientConnection::WatchHandler {
  std::shared_ptr<ClientConnection> self;
  std::uint32_t seq;

  using allocator_type = WaitAllocator;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(std::error_code ec) {
    auto* c = self.get();
    asio::dispatch(c->socket_.get_executor(),
                   [self = std::move(self), seq = seq, ec] { self->watchDone(seq, ec); });
  }
};

void ClientConnection::startWatch(Watch what) {
  // A readiness wait, not a read: it holds no buffer, so it can go on from the end of an answer
  // into the wait for the next request without being cancelled and set up again.
  watch_ = what;
  const std::uint32_t seq = ++watchSeq_;
  // A plain handler, not a coroutine: one closely sized block for the operation, no frame.
  socket_.async_wait(ClientSocket::wait_read, WatchHandler{shared_from_this(), seq});
}

void ClientConnection::watchDone(std::uint32_t seq, std::error_code ec) {
  QUORVIA_ASSERT_STRAND(strand());
  if (seq != watchSeq_) return;  // stopped meanwhile: nothing waits for it any more
  const Watch what = watch_;
  watch_ = Watch::None;
  switch (what) {
    case Watch::Request:
      requestWatchDone(ec);
      return;
    case Watch::Parked:
      // The next request (or the client's end) came before the connection went idle: the
      // request cycle goes straight on to read it.
      watch_ = Watch::Arrived;
      readable_ = !ec;
      return;
    case Watch::Idle:
      // A failed wait, or one that the idle deadline ended by closing the socket, ends the
      // connection; nothing is buffered to flush between requests.
      if (ec || !transition(ConnState::ReadingHead)) {
        endConnection();
        return;
      }
      readable_ = true;
      spawnRequests(Entry::AfterIdle);
      return;
    case Watch::Arrived:
    case Watch::None:
      return;
  }
}

void ClientConnection::requestWatchDone(std::error_code ec) {
  if (!ec) {
    // The read buffer is empty and nothing else uses it while the body is at its end: what is
    // there is the start of a pipelined request, the client's end, or nothing after all.
    auto room = rbuf_.prepare(limits_->readBuffer);
    const ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      rbuf_.commit(static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      startWatch(Watch::Request);
      return;
    }
  }
  // The client went away (or the connection broke) while its answer was being made.
  cancelConnection();
}

void ClientConnection::parkBackgroundRead() {
  if (watch_ != Watch::Request) return;
  // Left pending: if the connection is kept alive, it becomes the wait for the next request.
  watch_ = Watch::Parked;
}

void ClientConnection::stopBackgroundRead() {
  if (watch_ != Watch::Request && watch_ != Watch::Parked) return;
  // The wait touches nothing: it is left to complete, and then finds itself outdated.
  watch_ = Watch::None;
  ++watchSeq_;
}

void ClientConnection::waitForNextRequest() {
  transition(ConnState::Idle);
  cycle_.reset();
  // Nothing else is pending on the socket now, so the deadline may simply end the wait by
  // closing the socket (see timerExpired): cheaper than racing the wait against a timer.
  armTimer(*readDeadline_);
  // The answer's readiness wait, still pending, goes on as this one.
  if (watch_ == Watch::Parked) {
    watch_ = Watch::Idle;
    return;
  }
  startWatch(Watch::Idle);
}

// ---- Take-over --------------------------------------------------------------------------

std::shared_ptr<ByteStream> ClientConnection::takeOver() {
  stopBackgroundRead();
  transition(ConnState::TakenOver);
  readDeadline_.reset();
  cycle_->writeDeadline.reset();
  return std::make_shared<TakenOverStream>(shared_from_this());
}

asio::awaitable<Result<std::size_t>> ClientConnection::rawReadSome(std::span<char> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto b = buffered();
  if (!b.empty()) {
    std::size_t n = std::min(b.size(), buf.size());
    std::copy_n(b.data(), n, buf.data());
    consume(n);
    co_return n;
  }
  auto [ec, n] = co_await readSome(asio::buffer(buf.data(), buf.size()), Deadline());
  if (n > 0) co_return n;
  co_return readError(ec ? ec : std::error_code(asio::error::eof));
}

asio::awaitable<Result<void>> ClientConnection::rawWriteAll(std::span<const char> data) {
  if (auto ec = co_await writeRaw(data)) co_return writeErrorText(ec);
  co_return Result<void>();
}

// ---- Deadlines --------------------------------------------------------------------------

void ClientConnection::armTimer(Clock::time_point deadline) {
  // The timer is set lazily: one still armed for an earlier deadline (of this or another kind)
  // expires before this one and is moved on to it then. A connection that keeps sending
  // requests sets its timer about once per time limit, not once per read, write or idle wait.
  if (timerArmed_ && deadlineEntry_.at <= deadline) return;
  timerArmed_ = true;
  // The queue holds the connection only weakly; it reaches the strand only when it expires.
  deadlines_->schedule(*this, deadline);
}

void ClientConnection::timerExpired(std::uint32_t seq) {
  QUORVIA_ASSERT_STRAND(strand());
  // Set again meanwhile: the newer setting is the one that counts.
  if (seq != deadlineEntry_.seq) return;
  timerArmed_ = false;
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  // Whether `deadline` has passed; if not, it is a candidate for the next expiry.
  auto due = [&](Clock::time_point deadline) {
    if (now >= deadline) return true;
    if (!next || deadline < *next) next = deadline;
    return false;
  };
  // Only operations of this connection that are pending now are timed; a closed socket has
  // none left to cancel.
  if (state_ == ConnState::Idle && due(*readDeadline_)) {
    // No coroutine runs while idle and this is the socket's own thread: the idle wait ends
    // with the socket, and its completion ends the connection.
    transition(ConnState::Closed);
  }
  if (state_ != ConnState::Closed && cycle_) {
    if (cycle_->timedRead == Timed::Pending && due(cycle_->timedReadDeadline)) {
      cycle_->timedRead = Timed::Expired;
      cycle_->readCancel.emit(asio::cancellation_type::terminal);
    }
    if (cycle_->timedWrite == Timed::Pending && due(cycle_->timedWriteDeadline)) {
      cycle_->timedWrite = Timed::Expired;
      cycle_->writeCancel.emit(asio::cancellation_type::terminal);
    }
  }
  if (next) armTimer(*next);
}

// ---- The request cycle ------------------------------------------------------------------

void ClientConnection::start() { spawnRequests(Entry::NewConnection); }

void ClientConnection::spawnRequests(Entry entry) {
  cycle_ = std::make_unique<Cycle>();
  asio::co_spawn(
      strand(), [self = shared_from_this(), entry] { return self->serveRequests(entry); },
      asio::detached);
}

asio::awaitable<void> ClientConnection::serveRequests(Entry entry) {
  QUORVIA_ASSERT_STRAND(strand());
  // A new connection comes with its TCP options from the listening socket (Server::listen).
  // After an idle wait: the next request has begun, up to its first 4 bytes under the idle
  // deadline.
  bool open = true;
  if (entry == Entry::AfterIdle) {
    const Start s = tryRequestStart();
    open = s == Start::Here;
    if (s == Start::Wait) open = co_await requestStart();
  }
  while (open) {
    const After after = co_await serveNext();
    if (after == After::TakenOver) co_return;
    cycle_->writeDeadline.reset();
    if (after == After::CloseLinger) co_await lingerClose();
    if (after != After::KeepAlive) break;

    // Between requests: no buffer, and once nothing is buffered, no coroutine either.
    readDeadline_ = Clock::now() + limits_->idle;
    releaseIdleBuffers();
    if (buffered().empty() && watch_ != Watch::Arrived) {
      if (Clock::now() >= *readDeadline_) break;
      waitForNextRequest();
      co_return;
    }
    if (watch_ == Watch::Arrived) watch_ = Watch::None;
    // A pipelined request is already here: up to its first 4 bytes, under the same deadline.
    transition(ConnState::ReadingHead);
    const Start s = tryRequestStart();
    open = s == Start::Here;
    if (s == Start::Wait) open = co_await requestStart();
  }
  {
    auto g = co_await cycle_->writeLock.lock();
    (void)co_await flush();
  }
  endConnection();
}

void ClientConnection::endConnection() {
  transition(ConnState::Closed);
  cancelConnection();
}

std::optional<ClientConnection::HeadOutcome> ClientConnection::headSoFar(HeadScanner& scanner,
                                                                        RequestHead& head) {
  auto state = scanner.scan(buffered());
  if (state == HeadScanner::State::BadRequestLine) {
    return HeadOutcome::refuse(cycle_->headBudget == 0 ? Refusal::TooLarge : Refusal::BadRequest);
  }
  if (state == HeadScanner::State::Complete) {
    std::size_t size = scanner.headSize();
    auto refused = parseRequestHead(buffered().substr(0, size), head);
    consume(size);
    if (refused) {
      // With the budget used up, whatever failed counts as a head too large.
      if (cycle_->headBudget == 0 &&
          (*refused == Refusal::BadRequest || *refused == Refusal::NotImplemented)) {
        return HeadOutcome::refuse(Refusal::TooLarge);
      }
      return HeadOutcome::refuse(*refused);
    }
    return HeadOutcome::head();
  }
  if (cycle_->headBudget == 0) return HeadOutcome::refuse(Refusal::TooLarge);
  return std::nullopt;
}

asio::awaitable<ClientConnection::HeadOutcome> ClientConnection::readHead(HeadScanner& scanner,
                                                                         RequestHead& head) {
  for (;;) {
    bool hadBytes = !buffered().empty();
    auto r = co_await fill(std::min(limits_->readBuffer, cycle_->headBudget));
    if (!r) {
      if (r.error().is(ErrorKind::Eof) && hadBytes) co_return HeadOutcome::refuse(Refusal::BadRequest);
      co_return HeadOutcome{};
    }
    cycle_->headBudget -= *r;
    if (auto outcome = headSoFar(scanner, head)) co_return *outcome;
  }
}

asio::awaitable<void> ClientConnection::refuse(std::string_view bytes) {
  auto g = co_await cycle_->writeLock.lock();
  if (co_await buffer(bytes)) (void)co_await flush();
}

asio::awaitable<void> ClientConnection::lingerClose() {
  if (!transition(ConnState::Lingering)) co_return;
  {
    auto g = co_await cycle_->writeLock.lock();
    (void)co_await flush();
  }
  // Let the client read what was sent before the close can reset the connection.
  (void)shutdownSend();
  asio::steady_timer t(strand(), limits_->linger);
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  transition(ConnState::Closed);
}

asio::awaitable<void> ClientConnection::skipLineEndsAfterPost() {
  // Some clients send a CR LF after a POST body; it is not the start of the next request.
  while (buffered().size() < 4) {
    auto r = co_await fill(std::min(limits_->readBuffer, cycle_->headBudget));
    if (!r) break;
    cycle_->headBudget -= *r;
  }
  auto b = buffered().substr(0, 4);
  std::size_t skip = 0;
  while (skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) ++skip;
  consume(skip);
}

asio::awaitable<ClientConnection::After> ClientConnection::serveNext() {
  noteRequestActivity();
  readDeadline_ = Clock::now() + limits_->read;
  cycle_->headBudget = limits_->headBudget;
  if (lastWasPost_) co_await skipLineEndsAfterPost();
  RequestHead head;
  HeadScanner scanner;
  std::optional<HeadOutcome> early = headSoFar(scanner, head);
  const HeadOutcome outcome = early ? *early : co_await readHead(scanner, head);
  cycle_->writeDeadline = Clock::now() + limits_->write;
  if (outcome.what == HeadOutcome::What::Silent) co_return After::Close;
  if (outcome.what == HeadOutcome::What::Refuse) {
    co_await refuse(refusalBytes(outcome.refusal));
    co_return outcome.refusal == Refusal::TooLarge ? After::CloseLinger : After::Close;
  }
  cycle_->headBudget = SIZE_MAX;
  lastWasPost_ = head.method == "POST";
  transition(ConnState::Serving);
  co_return co_await serveRequest(head);
}

void ClientConnection::endRequestCancel() {
  cycle_->reqCancel->fire();
  // Nothing of the request stays with an idle connection.
  cycle_->reqCancel.reset();
}

asio::awaitable<void> ClientConnection::answerExpectationFailed(ClientAnswer& answer) {
  answer.header().set("Connection", "close");
  co_await answer.writeStatus(417, std::source_location::current());
  co_await answer.finish();
}

asio::awaitable<void> ClientConnection::answerOptions(ClientAnswer& answer, RequestBody& body,
                                                      std::int64_t contentLength) {
  answer.header().set("Content-Length", "0");
  if (contentLength != 0) {
    // Read and drop a small body; a longer one is not worth reading.
    auto [n, err] = co_await body.discard(limits_->optionsBody + 1);
    (void)err;
    if (n > limits_->optionsBody) answer.requestTooLarge();
  }
}

asio::awaitable<ClientConnection::After> ClientConnection::serveRequest(RequestHead& head) {
  auto self = shared_from_this();
  // The request cancellation: fired by the connection's own failures while the request runs,
  // and when the handler returns. The exchange upstream is bound to it.
  cycle_->reqCancel = CancelSignal::make();
  if (connCanceled_) cycle_->reqCancel->fire();
  auto parts = makeRecycled<RequestParts>(self, head);
  std::shared_ptr<RequestBody> body(parts, &parts->body);
  std::shared_ptr<ClientAnswer> answer(parts, &parts->answer);
  if (head.preface) answer->setCloseAfter();

  // The head is the request the handler gets, completed with the connection's part.
  InboundRequest& req = head;
  req.body = body;
  req.remoteAddr = remoteAddr_;
  req.cancel = cycle_->reqCancel;

  bool http11 = head.protoMajor > 1 || (head.protoMajor == 1 && head.protoMinor >= 1);
  std::string_view expect = req.header.get("Expect");
  if (expectsContinue(expect)) {
    if (http11 && head.contentLength != 0) {
      body->waitForContinue(answer);
      answer->allowAutoContinue();
    }
  } else if (!expect.empty()) {
    co_await answerExpectationFailed(*answer);
    endRequestCancel();
    co_return After::Close;
  }

  bool bodyEmpty = head.contentLength == 0 || (head.preface && !head.chunked);
  if (bodyEmpty) {
    startBackgroundRead();
  } else {
    body->setStartBackgroundReadAtEnd(true);
  }
  const bool semicolon = req.url.rawQuery.find(';') != std::string::npos;
  std::string panicLine;  // set when the handler failed
  try {
    if (req.method == "OPTIONS" && req.target == "*") {
      co_await answerOptions(*answer, *body, req.contentLength);
    } else {
      co_await handler_->serve(*answer, req);
    }
  } catch (const std::exception& e) {
    panicLine = panicText(e.what());
  } catch (...) {
    panicLine = panicText("unknown exception");
  }
  body->setStartBackgroundReadAtEnd(false);
  if (semicolon) listenerLog(kSemicolonWarning);
  // A handler that failed ends its answer as an abort does.
  if (!panicLine.empty()) {
    listenerLog(panicLine);
    answer->abort();
  }
  endRequestCancel();

  if (answer->takenOver() || state_ == ConnState::TakenOver) co_return After::TakenOver;
  if (answer->aborted()) {
    stopBackgroundRead();
    (void)co_await body->close();
    co_return After::Close;  // serveRequests() flushes what already passed into the write buffer
  }
  co_await answer->finish();
  if (!answer->shouldReuse()) {
    if (answer->limitHit() || body->closedEarly()) co_return After::CloseLinger;
    co_return After::Close;
  }
  co_return After::KeepAlive;
}

std::string ClientConnection::panicText(std::string_view what) const {
  return fmt::format("http: panic serving {}: {}\n{}", remoteAddr_, what,
                     stackTrace(limits_->stackTrace));
}


}  // namespace quorvia
