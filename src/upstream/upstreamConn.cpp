#include "upstream/upstreamConn.h"

#include <fmt/format.h>

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/recycled.h"
#include "common/logInit.h"
#include "common/strandCheck.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/quote.h"
#include "upstream/connPool.h"
#include "upstream/dialer.h"
#include "upstream/mailbox.h"
#include "upstream/upgradedStream.h"
#include "upstream/wire/answerBody.h"
#include "upstream/wire/answerHead.h"
#include "upstream/wire/continueGate.h"
#include "upstream/wire/requestWriter.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

namespace {

Error serverClosedIdle() {
  return Error("http: server closed idle connection", ErrorKind::ServerClosedIdle);
}

Error prefixed(std::string_view text, ErrorKind kind = ErrorKind::Other) {
  return Error(std::string(kClientPrefix) + std::string(text), kind);
}

// "HTTP/1." digit " 408": an idle connection that receives it was timed out by the server.
bool is408Message(std::span<const char> b) {
  if (b.size() < 12) return false;
  std::string_view s(b.data(), 12);
  return s.substr(0, 7) == "HTTP/1." && s[7] >= '0' && s[7] <= '9' && s.substr(8, 4) == " 408";
}

bool expectsContinue(const OutgoingRequest& req) {
  if (req.protoMajor < 1 || (req.protoMajor == 1 && req.protoMinor < 1)) return false;
  if (!req.body || req.contentLength == 0) return false;
  auto* v = req.header.values("Expect");
  if (!v || v->empty()) return false;
  // The first "Expect" value holds the token.
  return valueHasToken(v->front(), "100-continue");
}

// HEAD, 1xx, 204 and 304 answers, and those of declared length 0, end with their head.
bool hasBody(const AnswerHead& h) {
  return h.framing != BodyFraming::None && !(h.framing == BodyFraming::Length && h.bodyLength == 0);
}

bool isProtocolSwitch(const Answer& a) {
  return a.status == 101 && headerHasToken(a.header, "Connection", "upgrade") &&
         !a.header.get("Upgrade").empty();
}

}  // namespace

const char* closeReasonName(CloseReason r) {
  switch (r) {
    case CloseReason::BadStateOnReturn: return "bad state on return";
    case CloseReason::IdleTooOld: return "idle too old";
    case CloseReason::TooManyIdleForKey: return "too many idle for its key";
    case CloseReason::TooManyIdle: return "too many idle";
    case CloseReason::IdleTimeout: return "idle timeout";
    case CloseReason::TransportClosed: return "transport closed";
    case CloseReason::ServerClosedIdle: return "server closed idle";
    case CloseReason::IdleReadFailed: return "idle read failed";
    case CloseReason::RequestCanceled: return "request canceled";
    case CloseReason::WriteError: return "write error";
    case CloseReason::HeadNotRead: return "head not read";
    case CloseReason::HeadTimeout: return "head timeout";
    case CloseReason::NotAProtocolSwitch: return "101 without a switch";
    case CloseReason::NotReusable: return "not reusable";
    case CloseReason::BodyNotReadToEnd: return "body not read to its end";
  }
  return "?";
}

const char* connPhaseName(ConnPhase p) {
  switch (p) {
    case ConnPhase::Idle: return "idle";
    case ConnPhase::Writing: return "writing";
    case ConnPhase::AwaitingHead: return "awaiting head";
    case ConnPhase::HeadTimedOut: return "head timed out";
    case ConnPhase::ReadingBody: return "reading body";
    case ConnPhase::Switched: return "switched";
  }
  return "?";
}

// What the request's writer tells the exchange that waits on it.
enum class WriterNote : std::uint8_t {
  Done,      // it finished: `sent` and `err` say how
  Canceled,  // the request was cancelled (no outcome yet)
  WaitOver,  // the short wait for its outcome ran out
};

// A request writer that runs beside the head reader (requests with a body).
struct BodyWriter {
  std::shared_ptr<OutgoingRequest> req;  // its own copy: it may outlive the round trip
  RequestWriteOptions opt;
  std::shared_ptr<ContinueGate> gate;
  std::shared_ptr<Mailbox<WriterNote>> notes;
  std::atomic<bool> done{false};
  // Set before `done`.
  bool sent = false;
  std::optional<Error> err;
  bool closedFirst = false;  // its failure was the first reason the connection closed for
};

// Settles the connection at the end of an answer body: back to the pool when the body was
// read to its end and the rules allow, else closed. Holds the request's cancellation link,
// which closes the connection while the body is read and must not outlive the body's end (the
// connection may serve another request by then).
class BodySettler {
 public:
  BodySettler(std::shared_ptr<UpstreamConn> conn, std::shared_ptr<BodyWriter> writer,
              bool closeAfter, CancelSignal::Registration reg)
      : conn_(std::move(conn)), writer_(std::move(writer)), closeAfter_(closeAfter),
        reg_(std::move(reg)) {}

  void ended(BodyEnd how) {
    std::lock_guard lk(mu_);
    if (how_) return;
    how_ = how;
  }
  bool hasEnded() const { return howEnded().has_value(); }

  // Settles at once and says so, unless settling has to wait for the request's writer: then
  // the caller awaits settle().
  bool trySettle() {
    if (settled_) return true;
    if (writer_ && howEnded() == BodyEnd::Complete) return false;
    settled_ = true;
    reg_.reset();
    finish(true);
    return true;
  }

  asio::awaitable<void> settle() {
    if (trySettle()) co_return;
    settled_ = true;
    reg_.reset();
    finish(co_await conn_->requestWritten(writer_));
  }

  // A body dropped before it was settled: the connection cannot be trusted any more.
  void abandon() {
    if (settled_) return;
    settled_ = true;
    reg_.reset();
    conn_->close(CloseReason::BodyNotReadToEnd);
  }

 private:
  std::optional<BodyEnd> howEnded() const {
    std::lock_guard lk(mu_);
    return how_;
  }

  void finish(bool written) {
    if (howEnded() != BodyEnd::Complete) {
      conn_->close(CloseReason::BodyNotReadToEnd);
      return;
    }
    if (!closeAfter_ && !conn_->br_->eofSeen() && written) {
      (void)conn_->giveBack();
    } else {
      conn_->close(CloseReason::NotReusable);
    }
  }

  std::shared_ptr<UpstreamConn> conn_;
  std::shared_ptr<BodyWriter> writer_;
  bool closeAfter_;
  CancelSignal::Registration reg_;
  mutable std::mutex mu_;
  std::optional<BodyEnd> how_;
  bool settled_ = false;  // by the body's reader only
};

// The body handed to the caller: the read that reaches the body's end returns only once the
// connection is settled, so that a request made right after finds it back in the pool.
class SettlingBody final : public BodyReader {
 public:
  SettlingBody(std::shared_ptr<BodyReader> inner, std::shared_ptr<BodySettler> settler)
      : inner_(std::move(inner)), settler_(std::move(settler)) {}
  ~SettlingBody() override { settler_->abandon(); }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    auto r = co_await inner_->read(buf);
    if (!settledWithoutWaiting()) co_await settler_->settle();
    co_return r;
  }
  bool canSplice() const override { return inner_->canSplice(); }
  asio::awaitable<Result<std::size_t>> spliceInto(int pipeFd, std::size_t max) override {
    auto r = co_await inner_->spliceInto(pipeFd, max);
    if (!settledWithoutWaiting()) co_await settler_->settle();
    co_return r;
  }
  asio::awaitable<Result<void>> close() override {
    auto r = co_await inner_->close();
    settler_->ended(BodyEnd::ClosedEarly);
    if (!settler_->trySettle()) co_await settler_->settle();
    co_return r;
  }
  const HeaderMap* trailers() const override { return inner_->trailers(); }

 private:
  // Settles at once the connection of a body that has ended; false when that must be awaited.
  bool settledWithoutWaiting() { return !settler_->hasEnded() || settler_->trySettle(); }

  std::shared_ptr<BodyReader> inner_;
  std::shared_ptr<BodySettler> settler_;
};

UpstreamConn::UpstreamConn(std::shared_ptr<ConnPool> pool, ConnectMethod cm, std::string_view key,
                           Strand strand, DialedConn d, const TransportLimits& limits)
    : pool_(std::move(pool)),
      cm_(std::move(cm)),
      key_(key),
      strand_(std::move(strand)),
      stream_(std::move(d.stream)),
      proxyForm_(d.proxyForm),
      proxyAuthorization_(std::move(d.proxyAuthorization)),
      limits_(limits),
      br_(makeRecycled<BufferedReader>(stream_, limits.readBufferSize)),
      bw_(std::make_unique<BufferedWriter>(stream_, limits.writeBufferSize)),
      idleTimer_(strand_),
      headTimer_(strand_),
      watchEnded_(strand_) {
  tcp_ = dynamic_cast<TcpStream*>(stream_.get());
}

UpstreamConn::~UpstreamConn() = default;

bool UpstreamConn::broken() const {
  std::lock_guard lk(mu_);
  return closedWhy_.has_value();
}

std::optional<CloseReason> UpstreamConn::closeReason() const {
  std::lock_guard lk(mu_);
  return closedWhy_;
}

bool UpstreamConn::reused() const {
  std::lock_guard lk(mu_);
  return reused_;
}

void UpstreamConn::markReused() {
  std::lock_guard lk(mu_);
  reused_ = true;
}

void UpstreamConn::close(CloseReason why, ErrorKind kind) { (void)closeWith(why, kind); }

void UpstreamConn::closeIdle(CloseReason why) { (void)closeWith(why, ErrorKind::Other, true); }

bool UpstreamConn::closeWith(CloseReason why, ErrorKind kind, bool idle) {
  std::shared_ptr<ContinueGate> gate;
  bool release = false;
  {
    std::lock_guard lk(mu_);
    if (closedWhy_) return false;
    closedWhy_ = why;
    closedKind_ = kind;
    gate = gate_;
    release = counted_;
    counted_ = false;
  }
  // Shutting the stream down ends whatever waits on it: the idle watch, a head or body read,
  // a write.
  if (idle) {
    stream_->closeIdle();
  } else {
    stream_->close();
  }
  if (gate) gate->release(ContinueVerdict::Closing);
  auto self = shared_from_this();
  pool_->removeIdle(self);
  if (release) pool_->releaseCount(key_);
  // At once when closed on the strand, as the pool closes a connection it has no room for.
  asio::dispatch(strand_, [self] {
    self->idleTimer_.cancel();
    self->headTimer_.cancel();
  });
  return true;
}

void UpstreamConn::startIdleTimer(std::uint64_t generation, const Strand& home) {
  // Usually called on the strand, as the exchange gives the connection back: then at once. A
  // request of another thread that took the connection meanwhile moves it only through a step
  // of this thread, which comes after this one and stops what it starts.
  if (runningOn(home)) {
    beginIdle(generation);
    return;
  }
  // From another thread a request may take the connection before this runs, and even move it
  // away: then the idle period is over, and nothing of this one may touch it.
  asio::post(home, [self = shared_from_this(), generation] {
    if (self->pool_->stillIdle(*self, generation)) self->beginIdle(generation);
  });
}

void UpstreamConn::beginIdle(std::uint64_t generation) {
  QUORVIA_ASSERT_STRAND(strand_);
  phase_ = ConnPhase::Idle;
  idleGen_ = generation;
  idleDeadline_ = std::chrono::steady_clock::now() + limits_.idleTimeout;
  // A timer still armed for an earlier idle period expires before this deadline and is moved
  // on to it then: a connection in steady use sets its timer about once per idle time limit,
  // not once per request.
  if (!idleTimerArmed_) armIdleTimer();
  startWatch();
}

void UpstreamConn::armIdleTimer() {
  QUORVIA_ASSERT_STRAND(strand_);
  idleTimerArmed_ = true;
  idleTimer_.expires_at(idleDeadline_);
  idleTimer_.async_wait([weak = weak_from_this(), moves = moves_.load(std::memory_order_relaxed)](
                            std::error_code ec) {
    auto self = weak.lock();
    if (!self || self->moves_.load(std::memory_order_relaxed) != moves) return;
    self->idleTimerArmed_ = false;
    if (ec) return;
    if (std::chrono::steady_clock::now() < self->idleDeadline_) {
      self->armIdleTimer();
      return;
    }
    // The pool ignores a period that has ended (the connection is in use or closed).
    self->pool_->idleExpired(self, self->idleGen_);
  });
}

bool UpstreamConn::giveBack() { return pool_->putIdle(shared_from_this()); }

asio::awaitable<void> UpstreamConn::moveTo(Strand to) {
  co_await asio::co_spawn(strand_, leaveThread(shared_from_this()), asio::use_awaitable);
  // Back on the thread of `to`, which owns the connection from here on.
  arrive(std::move(to));
}

// `self` keeps the connection alive until its old thread has let go of it.
asio::awaitable<void> UpstreamConn::leaveThread([[maybe_unused]] std::shared_ptr<UpstreamConn> self) {
  QUORVIA_ASSERT_STRAND(strand_);
  if (!tryStopWatch()) co_await stopWatch();
  co_await tcp_->leaveThread();
  quietTimers();
}

bool UpstreamConn::leave() {
  QUORVIA_ASSERT_STRAND(strand_);
  if (watch_ != Watch::None || !tcp_ || !tcp_->leaveNow()) return false;
  quietTimers();
  return true;
}

void UpstreamConn::quietTimers() {
  idleTimer_.cancel();
  headTimer_.cancel();
  idleTimerArmed_ = false;
  headTimerArmed_ = false;
  moves_.fetch_add(1, std::memory_order_relaxed);
  leftThread_.store(true, std::memory_order_release);
}

bool UpstreamConn::arrive(Strand to) {
  if (!leftThread_.load(std::memory_order_acquire)) return false;
  leftThread_.store(false, std::memory_order_relaxed);
  strand_ = to;
  // The old timers' waits ended with quietTimers; these belong to the new event loop.
  idleTimer_ = asio::steady_timer(to);
  headTimer_ = asio::steady_timer(to);
  watchEnded_ = asio::steady_timer(to);
  tcp_->joinThread(std::move(to));
  return true;
}

void UpstreamConn::startWatch() {
  QUORVIA_ASSERT_STRAND(strand_);
  if (watch_ != Watch::None || broken()) return;
  const std::uint64_t id = ++watchId_;
  if (tcp_ && br_->bufferedSize() == 0) {
    // A plain TCP connection is watched by a readiness wait, which takes no bytes and holds
    // no buffer: an exchange can cancel it and use the socket at once.
    watch_ = Watch::Readiness;
    auto self = shared_from_this();
    tcp_->waitReadable([self, id](std::error_code ec) {
      QUORVIA_ASSERT_STRAND(self->strand_);
      if (id != self->watchId_ || self->watch_ != Watch::Readiness) return;  // stopped meanwhile
      if (ec) {
        self->watch_ = Watch::None;
        return;
      }
      // Bytes or the end arrived while idle: the peek sees which.
      self->spawnPeek();
    });
    return;
  }
  spawnPeek();
}

void UpstreamConn::spawnPeek() {
  watch_ = Watch::Peek;
  asio::co_spawn(strand_, idleWatch(shared_from_this()),
                 asio::bind_cancellation_slot(watchSignal_.slot(), asio::detached));
}

// `self` keeps the connection alive for as long as the watch runs.
asio::awaitable<void> UpstreamConn::idleWatch(
    [[maybe_unused]] std::shared_ptr<UpstreamConn> self) {
  QUORVIA_ASSERT_STRAND(strand_);
  auto peeked = co_await br_->peek(1);
  const bool stopping = watch_ == Watch::Stopping;
  watch_ = Watch::None;
  if (stopping) {
    // An exchange took the connection: whatever arrived is its answer.
    watchEnded_.cancel();
    co_return;
  }
  idleFault(peeked);
}

bool UpstreamConn::tryStopWatch() {
  QUORVIA_ASSERT_STRAND(strand_);
  if (watch_ == Watch::None) return true;
  if (watch_ != Watch::Readiness) return false;
  // A readiness wait touches nothing: it is left pending, and the exchange's first read takes
  // it over (the stream's dropWait). Cancelling it would cost a pass of its own, and a read
  // beside it would complete one pass after it.
  watch_ = Watch::None;
  ++watchId_;
  tcp_->dropWait();
  return true;
}

asio::awaitable<void> UpstreamConn::stopWatch() {
  if (tryStopWatch()) co_return;
  // The peek may be inside a read of the stream: wait until it has let go.
  if (watch_ == Watch::Peek) {
    watch_ = Watch::Stopping;
    watchSignal_.emit(asio::cancellation_type::terminal);
  }
  while (watch_ != Watch::None) {
    watchEnded_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await watchEnded_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void UpstreamConn::armHeadTimer(std::uint64_t headGen) {
  QUORVIA_ASSERT_STRAND(strand_);
  if (limits_.answerHeadTimeout <= TransportLimits::Duration::zero()) return;
  headDeadline_ = std::chrono::steady_clock::now() + limits_.answerHeadTimeout;
  headDeadlineGen_ = headGen;
  // As with the idle timer: one still armed for an earlier head fires first and moves on.
  if (!headTimerArmed_) startHeadTimer();
}

void UpstreamConn::startHeadTimer() {
  headTimerArmed_ = true;
  headTimer_.expires_at(headDeadline_);
  headTimer_.async_wait([weak = weak_from_this(), moves = moves_.load(std::memory_order_relaxed)](
                            std::error_code ec) {
    auto c = weak.lock();
    if (!c || c->moves_.load(std::memory_order_relaxed) != moves) return;
    c->headTimerArmed_ = false;
    if (ec) return;
    // Only a head that is awaited and whose deadline is set (its request is out) can be late;
    // otherwise the next arming starts the timer again.
    if (c->phase_ != ConnPhase::AwaitingHead || c->headDeadlineGen_ != c->headGen_) return;
    if (std::chrono::steady_clock::now() < c->headDeadline_) {
      c->startHeadTimer();
      return;
    }
    c->phase_ = ConnPhase::HeadTimedOut;
    c->close(CloseReason::HeadTimeout, ErrorKind::Timeout);
  });
}

asio::awaitable<Result<Answer>> UpstreamConn::exchange(OutgoingRequest& req, const InterimCallback& interim,
                                                       ExchangeReport& report) {
  // Not a coroutine: the caller nearly always runs on the connection's thread already (it
  // dialled there, or the connection moved there), and awaits exchangeHere's frame alone. A
  // TLS connection cannot move (its session state is bound to its event loop): a request of
  // another thread runs the exchange there, from afar.
  if (!(req.cancel && req.cancel->fired()) && runningOn(strand_)) {
    return exchangeHere(req, interim, report);
  }
  return exchangeFromAfar(req, interim, report);
}

asio::awaitable<Result<Answer>> UpstreamConn::exchangeFromAfar(OutgoingRequest& req,
                                                                const InterimCallback& interim,
                                                                ExchangeReport& report) {
  if (req.cancel && req.cancel->fired()) {
    giveBack();
    report.nothingWritten = true;
    if (req.body) (void)co_await req.body->close();
    co_return prefixed("request canceled", ErrorKind::Canceled);
  }
  if (runningOn(strand_)) co_return co_await exchangeHere(req, interim, report);
  // The one hop of an exchange: onto the connection's strand, where the stream is used.
  std::optional<Result<Answer>> out;
  auto run = [&]() -> asio::awaitable<void> {
    out.emplace(co_await exchangeHere(req, interim, report));
  };
  co_await asio::co_spawn(strand_, std::move(run), asio::use_awaitable);
  co_return std::move(*out);
}

// What one exchange keeps between its steps.
struct UpstreamConn::Exchange {
  std::uint64_t startBytes = 0;  // bytes written before it, for the repeat rule
  std::uint64_t headGen = 0;
  WireLimits wire;
  bool gzipAsked = false;
  bool written = false;  // the request went out whole (without a writer)
  std::shared_ptr<ContinueGate> gate;
  std::shared_ptr<BodyWriter> writer;  // for a request with a body
  CancelSignal::Registration reg;      // the request's cancellation closes the connection
};

UpstreamConn::Exchange UpstreamConn::beginExchange(OutgoingRequest& req) {
  Exchange x;
  x.startBytes = bw_->bytesWritten();
  x.wire = limits_.wireLimits();
  x.gzipAsked = wantsTransparentGzip(req);
  if (expectsContinue(req)) x.gate = std::make_shared<ContinueGate>(strand_);
  {
    std::lock_guard lk(mu_);
    gate_ = x.gate;
  }
  if (req.body) {
    x.writer = makeRecycled<BodyWriter>();
    x.writer->notes = Mailbox<WriterNote>::make(strand_, 4);
  }
  if (req.cancel) {
    std::weak_ptr<UpstreamConn> weak = weak_from_this();
    auto notes = x.writer ? x.writer->notes : nullptr;
    x.reg = req.cancel->onFire([weak, cancel = req.cancel, notes] {
      if (auto c = weak.lock()) c->close(CloseReason::RequestCanceled, cancel->reason().kind());
      if (notes) notes->post(WriterNote::Canceled);
    });
  }
  x.headGen = ++headGen_;
  phase_ = ConnPhase::Writing;
  return x;
}

void UpstreamConn::requestSent(std::uint64_t headGen) {
  if (phase_ != ConnPhase::Writing || headGen_ != headGen) return;
  phase_ = ConnPhase::AwaitingHead;
  armHeadTimer(headGen);
}

asio::awaitable<Result<Answer>> UpstreamConn::exchangeHere(OutgoingRequest& req,
                                                           const InterimCallback& interim,
                                                           ExchangeReport& report) {
  QUORVIA_ASSERT_STRAND(strand_);
  auto self = shared_from_this();
  if (!tryStopWatch()) co_await stopWatch();
  Exchange x = beginExchange(req);
  RequestWriteOptions opt;
  opt.form = proxyForm_ ? TargetForm::Absolute : TargetForm::Origin;
  opt.limits = x.wire;
  opt.proxyAuthorization = proxyAuthorization_;
  if (x.gzipAsked) opt.acceptEncoding = "gzip";
  opt.continueGate = x.gate.get();

  if (!x.writer) {
    auto r = co_await writeRequest(*bw_, req, opt);
    if (!r.ok()) {
      bw_->discard();
      close(CloseReason::WriteError, r.error().kind());
      {
        std::lock_guard lk(mu_);
        gate_.reset();
      }
      co_return mapError(r.error(), false, std::nullopt, x.startBytes, req.cancel, report);
    }
    x.written = r.value().bodySent;
    requestSent(x.headGen);
  } else {
    x.writer->req = std::make_shared<OutgoingRequest>(req);
    x.writer->opt = std::move(opt);
    x.writer->gate = x.gate;
    // The writer may still be sending when the round trip has handed the connection on (a
    // 101 answer) and dropped it: it keeps the connection, and so its buffers, alive.
    asio::co_spawn(strand_, writeTask(self, x.writer, x.headGen), asio::detached);
  }

  HeadReadOptions hopt;
  hopt.method = req.method;
  hopt.continueGate = x.gate.get();
  hopt.interim = &interim;
  hopt.limits = x.wire;
  HeadReadStatus st;
  auto head = co_await readAnswerHead(*br_, hopt, &st);
  {
    std::lock_guard lk(mu_);
    gate_.reset();
  }
  if (!head.ok()) co_return co_await headFailed(head.error(), st, req, x, report);
  // The head timer stays armed: see armHeadTimer.
  phase_ = ConnPhase::ReadingBody;
  const AnswerHead& h = head.value();
  if (!hasBody(h) && h.answer.status != 101 && x.writer) x.written = co_await requestWritten(x.writer);
  co_return answerArrived(head.value(), req, x);
}

asio::awaitable<Error> UpstreamConn::headFailed(const Error& err, const HeadReadStatus& st,
                                                OutgoingRequest& req, Exchange& x,
                                                ExchangeReport& report) {
  if (phase_ == ConnPhase::HeadTimedOut) {
    co_return prefixed("timeout awaiting response headers", ErrorKind::Timeout);
  }
  close(CloseReason::HeadNotRead, err.kind());
  Error failure = err;
  bool readBeforeAnswer = !st.firstByte;
  std::optional<Error> bodyReadError;
  if (BodyWriter* w = x.writer.get()) {
    // The connection is closed, so the writer ends soon; its outcome decides whether a failed
    // read of the client's body, or its own failure, takes precedence.
    while (!w->done.load() && !(req.cancel && req.cancel->fired())) {
      if (!co_await w->notes->receive()) break;
    }
    if (w->done.load() && w->err) {
      if (w->err->is(ErrorKind::ClientBodyRead)) bodyReadError = w->err;
      if (w->closedFirst) {
        failure = *w->err;
        readBeforeAnswer = false;
      }
    }
  }
  co_return mapError(failure, readBeforeAnswer, bodyReadError, x.startBytes, req.cancel, report);
}

Result<Answer> UpstreamConn::answerArrived(AnswerHead& h, OutgoingRequest& req, Exchange& x) {
  Answer& a = h.answer;
  const bool closeAfter = h.close || req.close || a.status < 200;
  if (a.status == 101) {
    x.reg.reset();
    if (!isProtocolSwitch(a)) {
      a.body = makeEmptyBody();
      close(CloseReason::NotAProtocolSwitch);
      return std::move(a);
    }
    // The connection now belongs to the caller: its count is released at once and the pool
    // no longer tracks it.
    phase_ = ConnPhase::Switched;
    bool release;
    {
      std::lock_guard lk(mu_);
      release = counted_;
      counted_ = false;
    }
    if (release) pool_->releaseCount(key_);
    auto up = std::make_shared<UpgradedStream>(stream_, br_->takeBuffered());
    a.upgraded = up;
    a.body = bodyOverStream(up);
    return std::move(a);
  }
  if (!hasBody(h)) {
    x.reg.reset();
    a.body = makeEmptyBody();
    if (!closeAfter && !br_->eofSeen() && x.written) {
      (void)giveBack();
    } else {
      close(CloseReason::NotReusable);
    }
    return std::move(a);
  }
  auto settler = makeRecycled<BodySettler>(shared_from_this(), x.writer, closeAfter, std::move(x.reg));
  attachAnswerBody(h, br_, [settler](BodyEnd how) { settler->ended(how); }, x.gzipAsked, x.wire);
  a.body = makeRecycled<SettlingBody>(a.body, settler);
  return std::move(a);
}

Error UpstreamConn::mapError(const Error& err, bool readBeforeAnswer,
                             const std::optional<Error>& bodyReadError, std::uint64_t startBytes,
                             const std::shared_ptr<CancelSignal>& cancel,
                             ExchangeReport& report) const {
  report.nothingWritten = bw_->bytesWritten() == startBytes;
  report.readBeforeAnswer = readBeforeAnswer;
  if (cancel && cancel->fired()) return cancel->reason();
  if (bodyReadError) return *bodyReadError;
  // The idle watch may have closed the connection just before the request reached it; the
  // write that then failed says less than the reason it was closed for.
  bool closedIdle = err.is(ErrorKind::ServerClosedIdle);
  {
    std::lock_guard lk(mu_);
    if (closedWhy_ && closedKind_ == ErrorKind::ServerClosedIdle) closedIdle = true;
  }
  if (closedIdle) return serverClosedIdle();
  if (readBeforeAnswer) return err;
  if (report.nothingWritten) return err;
  return prefixed("HTTP/1.x transport connection broken: " + err.text(), err.kind());
}

asio::awaitable<void> UpstreamConn::writeTask(std::shared_ptr<UpstreamConn> self,
                                             std::shared_ptr<BodyWriter> w, std::uint64_t headGen) {
  QUORVIA_ASSERT_STRAND(strand_);
  auto r = co_await writeRequest(*bw_, *w->req, w->opt);
  const bool sent = r.ok() && r.value().bodySent;
  if (!r.ok()) {
    bw_->discard();
    w->err = r.error();
    w->closedFirst = closeWith(CloseReason::WriteError, r.error().kind());
  } else {
    requestSent(headGen);
  }
  w->sent = sent;
  w->done.store(true);
  w->notes->post(WriterNote::Done);
  self.reset();
}

asio::awaitable<bool> UpstreamConn::requestWritten(const std::shared_ptr<BodyWriter>& w) {
  if (w->done.load()) co_return w->sent;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(limits_.writerVerdictWait);
  auto notes = w->notes;
  t.async_wait([notes](std::error_code ec) {
    if (!ec) notes->post(WriterNote::WaitOver);
  });
  for (;;) {
    auto v = co_await notes->receive();
    if (!v || *v != WriterNote::Canceled) break;  // a cancellation says nothing of the outcome
  }
  t.cancel();
  co_return w->done.load() && w->sent;
}

void UpstreamConn::idleFault(const Result<std::span<const char>>& peeked) {
  auto buf = br_->buffered();
  if (!buf.empty()) {
    if (is408Message(buf)) {
      close(CloseReason::ServerClosedIdle, ErrorKind::ServerClosedIdle);
      return;
    }
    Printf(fmt::format("Unsolicited response received on idle HTTP channel starting with {}; err={}",
                       logQuote(std::string_view(buf.data(), buf.size())),
                       peeked.ok() ? std::string("<nil>") : peeked.error().text()));
  }
  if (peeked.ok() || peeked.error().is(ErrorKind::Eof)) {
    close(CloseReason::ServerClosedIdle, ErrorKind::ServerClosedIdle);
  } else {
    close(CloseReason::IdleReadFailed, peeked.error().kind());
  }
}

}  // namespace quorvia
