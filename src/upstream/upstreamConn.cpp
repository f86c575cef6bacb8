#include "upstream/upstreamConn.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/logInit.h"
#include "common/strandCheck.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/quote.h"
#include "upstream/connPool.h"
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

bool isProtocolSwitch(const Answer& a) {
  return a.status == 101 && headerHasToken(a.header, "Connection", "upgrade") &&
         !a.header.get("Upgrade").empty();
}

}  // namespace

// Counts the bytes that reach the connection, so that the round trip can tell from its own
// executor whether any byte of its request was sent.
class CountingStream final : public ByteStream {
 public:
  CountingStream(std::shared_ptr<ByteStream> s, std::shared_ptr<std::atomic<std::uint64_t>> n)
      : s_(std::move(s)), n_(std::move(n)) {}
  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    return s_->readSome(buf);
  }
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    auto r = co_await s_->writeAll(data);
    if (r.ok()) n_->fetch_add(data.size());
    co_return r;
  }
  asio::awaitable<Result<void>> shutdownSend() override { return s_->shutdownSend(); }
  void close() override { s_->close(); }
  asio::any_io_executor executor() override { return s_->executor(); }

 private:
  std::shared_ptr<ByteStream> s_;
  std::shared_ptr<std::atomic<std::uint64_t>> n_;
};

// Events of one exchange, posted to the round trip that waits for them.
struct ExchangeEvent {
  enum Kind { WriteDone, Head, HeadTimer, Closed, Canceled };
  ExchangeEvent() = default;
  explicit ExchangeEvent(Kind k) : kind(k) {}
  Kind kind = Closed;
  std::optional<Error> err;
  std::optional<Answer> answer;
  bool readBeforeAnswer = false;
};

// What the round trip, the writer and the reader share for one request.
struct Exchange {
  std::shared_ptr<OutgoingRequest> req;  // the writer's own copy: it may outlive the round trip
  InterimCallback interim;
  std::shared_ptr<Mailbox<ExchangeEvent>> box;
  std::shared_ptr<ContinueGate> gate;
  std::shared_ptr<Mailbox<int>> verdict;  // writer -> reader: 1 written, 0 not
  std::optional<bool> written;            // on the connection's strand
  RequestWriteOptions writeOptions;
  bool gzipAsked = false;
  std::uint64_t startBytes = 0;  // connection's byte count when the exchange began
  std::shared_ptr<CancelSignal> cancel;
};

// The end of an answer body, posted to the reader coroutine.
struct BodyEvent {
  enum Kind { End, ConnClosed };
  Kind kind = End;
  BodyEnd how = BodyEnd::Complete;
};

// The body handed to the caller: when the body has reached its end, its last read returns only
// once the reader has settled the connection, so that a request made right after finds the
// connection back in the pool.
class SettlingBody final : public BodyReader {
 public:
  SettlingBody(std::shared_ptr<BodyReader> inner, std::shared_ptr<Mailbox<int>> settled,
               std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<Mailbox<BodyEvent>> bodyBox)
      : inner_(std::move(inner)), settled_(std::move(settled)), ended_(std::move(ended)),
        bodyBox_(std::move(bodyBox)) {}
  ~SettlingBody() override {
    // A body dropped unread counts as closed before its end.
    if (!ended_->exchange(true)) bodyBox_->post(BodyEvent{BodyEvent::End, BodyEnd::ClosedEarly});
  }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    auto r = co_await inner_->read(buf);
    if (ended_->load() && !waited_) {
      waited_ = true;
      co_await settled_->receive();
    }
    co_return r;
  }
  asio::awaitable<Result<void>> close() override { co_return co_await inner_->close(); }
  const HeaderMap* trailers() const override { return inner_->trailers(); }

 private:
  std::shared_ptr<BodyReader> inner_;
  std::shared_ptr<Mailbox<int>> settled_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::shared_ptr<Mailbox<BodyEvent>> bodyBox_;
  bool waited_ = false;
};

UpstreamConn::UpstreamConn(std::shared_ptr<ConnPool> pool, ConnectMethod cm, Strand strand,
                           DialedConn d, const TransportLimits& limits)
    : pool_(std::move(pool)),
      cm_(std::move(cm)),
      key_(cm_.key()),
      strand_(std::move(strand)),
      stream_(std::move(d.stream)),
      sent_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      proxyForm_(d.proxyForm),
      proxyAuthorization_(std::move(d.proxyAuthorization)),
      limits_(limits),
      br_(std::make_shared<BufferedReader>(stream_, limits.readBufferSize)),
      bw_(std::make_unique<BufferedWriter>(std::make_shared<CountingStream>(stream_, sent_),
                                           limits.writeBufferSize)),
      idleTimer_(strand_) {}

UpstreamConn::~UpstreamConn() = default;

void UpstreamConn::start() {
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->readLoop(); }, asio::detached);
}

bool UpstreamConn::broken() const {
  std::lock_guard lk(mu_);
  return closed_.has_value();
}

bool UpstreamConn::reused() const {
  std::lock_guard lk(mu_);
  return reused_;
}

void UpstreamConn::markReused() {
  std::lock_guard lk(mu_);
  reused_ = true;
}

void UpstreamConn::close(Error reason) {
  std::shared_ptr<Exchange> cur;
  std::shared_ptr<Mailbox<BodyEvent>> bodyBox;
  bool release = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = std::move(reason);
    cur = current_;
    bodyBox = bodyBox_;
    release = counted_;
    counted_ = false;
  }
  stream_->close();
  if (cur) {
    if (cur->gate) cur->gate->release(ContinueVerdict::Closing);
    cur->box->post(ExchangeEvent{ExchangeEvent::Closed});
  }
  if (bodyBox) bodyBox->post(BodyEvent{BodyEvent::ConnClosed, BodyEnd::Failed});
  auto self = shared_from_this();
  pool_->removeIdle(self);
  if (release) pool_->releaseCount(key_);
  asio::post(strand_, [self] { self->idleTimer_.cancel(); });
}

void UpstreamConn::startIdleTimer(std::uint64_t generation) {
  asio::post(strand_, [self = shared_from_this(), generation] {
    QUORVIA_ASSERT_STRAND(self->strand_);
    self->idleTimer_.expires_after(self->limits_.idleTimeout);
    self->idleTimer_.async_wait([self, generation](std::error_code ec) {
      if (!ec) self->pool_->idleExpired(self, generation);
    });
  });
}

bool UpstreamConn::giveBack() { return pool_->putIdle(shared_from_this()); }

asio::awaitable<Result<Answer>> UpstreamConn::exchange(OutgoingRequest& req, InterimCallback interim,
                                                       ExchangeReport& report) {
  auto ex = co_await asio::this_coro::executor;
  auto xs = std::make_shared<Exchange>();
  xs->box = Mailbox<ExchangeEvent>::make(ex, 16);
  xs->verdict = Mailbox<int>::make(strand_, 4);
  xs->interim = std::move(interim);
  xs->cancel = req.cancel;
  xs->startBytes = sent_->load();

  {
    std::lock_guard lk(mu_);
    expected_ = 1;
    current_ = xs;
  }
  if (req.cancel && req.cancel->fired()) {
    {
      std::lock_guard lk(mu_);
      expected_ = 0;
      current_.reset();
    }
    giveBack();
    report.nothingWritten = true;
    if (req.body) (void)co_await req.body->close();
    co_return prefixed("request canceled", ErrorKind::Canceled);
  }

  xs->req = std::make_shared<OutgoingRequest>(req);
  auto& opt = xs->writeOptions;
  opt.form = proxyForm_ ? TargetForm::Absolute : TargetForm::Origin;
  opt.limits = limits_.wireLimits();
  if (!proxyAuthorization_.empty()) opt.extra.add("Proxy-Authorization", proxyAuthorization_);
  xs->gzipAsked = wantsTransparentGzip(req);
  if (xs->gzipAsked) opt.extra.add("Accept-Encoding", "gzip");
  if (expectsContinue(req)) {
    xs->gate = std::make_shared<ContinueGate>(strand_);
    opt.continueGate = xs->gate.get();
  }
  {
    // A close that came before the exchange was registered would otherwise go unseen.
    std::lock_guard lk(mu_);
    if (closed_) xs->box->post(ExchangeEvent{ExchangeEvent::Closed});
  }

  // The writer may still be flushing when the round trip has handed the connection on (a 101
  // answer) and dropped it: it keeps the connection, and so its buffers, alive until it ends.
  asio::co_spawn(strand_, writeTask(shared_from_this(), xs), asio::detached);

  CancelSignal::Registration reg;
  if (req.cancel) {
    auto box = xs->box;
    reg = req.cancel->onFire([box] { box->post(ExchangeEvent{ExchangeEvent::Canceled}); });
  }
  asio::steady_timer headTimer(ex);
  bool writerDone = false;
  std::optional<Error> bodyReadError;
  auto noteWriter = [&](const ExchangeEvent& ev) {
    writerDone = true;
    if (ev.err && ev.err->is(ErrorKind::ClientBodyRead)) bodyReadError = ev.err;
  };
  auto cancelNow = [&] {
    close(req.cancel ? req.cancel->reason() : Error::canceled());
  };

  std::optional<Answer> answer;
  std::optional<Error> failure;
  bool readBeforeAnswer = false;
  for (;;) {
    auto ev = co_await xs->box->receive();
    if (!ev) {
      failure = Error("http: connection closed");
      break;
    }
    if (ev->kind == ExchangeEvent::WriteDone) {
      noteWriter(*ev);
      if (ev->err) {
        close(ev->err->wrap("write error"));
        failure = ev->err;
        break;
      }
      if (limits_.answerHeadTimeout > TransportLimits::Duration::zero()) {
        headTimer.expires_after(limits_.answerHeadTimeout);
        auto box = xs->box;
        headTimer.async_wait([box](std::error_code ec) {
          if (!ec) box->post(ExchangeEvent{ExchangeEvent::HeadTimer});
        });
      }
      continue;
    }
    if (ev->kind == ExchangeEvent::Head) {
      if (ev->answer) {
        answer = std::move(ev->answer);
      } else {
        failure = ev->err;
        readBeforeAnswer = ev->readBeforeAnswer;
      }
      break;
    }
    if (ev->kind == ExchangeEvent::HeadTimer) {
      headTimer.cancel();
      auto e = prefixed("timeout awaiting response headers", ErrorKind::Timeout);
      close(e);
      co_return e;
    }
    if (ev->kind == ExchangeEvent::Canceled) {
      // Closing wakes everything; the failure then carries the cancellation.
      cancelNow();
      continue;
    }
    std::lock_guard lk(mu_);
    failure = closed_ ? *closed_ : Error("http: connection closed");
    break;
  }
  headTimer.cancel();
  if (answer) co_return std::move(*answer);

  // The connection is closed or closing, so the writer ends soon; its outcome decides whether
  // a failed read of the client's body takes precedence.
  while (!writerDone && !(req.cancel && req.cancel->fired())) {
    auto ev = co_await xs->box->receive();
    if (!ev) break;
    if (ev->kind == ExchangeEvent::WriteDone) noteWriter(*ev);
    if (ev->kind == ExchangeEvent::Canceled) cancelNow();
  }
  co_return mapError(*xs, *failure, readBeforeAnswer, bodyReadError, report);
}

Error UpstreamConn::mapError(const Exchange& xs, const Error& err, bool readBeforeAnswer,
                             const std::optional<Error>& bodyReadError,
                             ExchangeReport& report) const {
  report.nothingWritten = sent_->load() == xs.startBytes;
  report.readBeforeAnswer = readBeforeAnswer;
  if (xs.cancel && xs.cancel->fired()) return xs.cancel->reason();
  if (bodyReadError) return *bodyReadError;
  // The idle watch may have closed the connection just before the request reached it; the
  // write that then failed says less than the reason it was closed for.
  bool closedIdle = err.is(ErrorKind::ServerClosedIdle);
  {
    std::lock_guard lk(mu_);
    if (closed_ && closed_->is(ErrorKind::ServerClosedIdle)) closedIdle = true;
  }
  if (closedIdle) return serverClosedIdle();
  if (readBeforeAnswer) return err;
  if (report.nothingWritten) return err;
  return prefixed("HTTP/1.x transport connection broken: " + err.text(), err.kind());
}

asio::awaitable<void> UpstreamConn::writeTask(std::shared_ptr<UpstreamConn> self,
                                             std::shared_ptr<Exchange> xs) {
  QUORVIA_ASSERT_STRAND(strand_);
  auto r = co_await writeRequest(*bw_, *xs->req, xs->writeOptions);
  bool sent = r.ok() && r.value().bodySent;
  if (!r.ok()) bw_->discard();
  xs->written = sent;
  xs->verdict->post(sent ? 1 : 0);
  ExchangeEvent ev{ExchangeEvent::WriteDone};
  if (!r.ok()) ev.err = r.error();
  xs->box->post(std::move(ev));
  self.reset();
}

asio::awaitable<bool> UpstreamConn::requestWritten(const std::shared_ptr<Exchange>& xs) {
  if (xs->written) co_return *xs->written;
  asio::steady_timer t(strand_);
  t.expires_after(limits_.writerVerdictWait);
  auto box = xs->verdict;
  t.async_wait([box](std::error_code ec) {
    if (!ec) box->post(-1);
  });
  auto v = co_await box->receive();
  t.cancel();
  co_return v && *v == 1;
}

void UpstreamConn::idleFault(const Result<std::span<const char>>& peeked) {
  auto buf = br_->buffered();
  if (!buf.empty()) {
    if (is408Message(buf)) {
      close(serverClosedIdle());
      return;
    }
    Printf(fmt::format("Unsolicited response received on idle HTTP channel starting with {}; err={}",
                       quote(std::string_view(buf.data(), buf.size())),
                       peeked.ok() ? std::string("<nil>") : peeked.error().text()));
  }
  if (peeked.ok() || peeked.error().is(ErrorKind::Eof)) {
    close(serverClosedIdle());
  } else {
    close(peeked.error().wrap("http: idle connection read failed"));
  }
}

asio::awaitable<void> UpstreamConn::readLoop() {
  QUORVIA_ASSERT_STRAND(strand_);
  auto self = shared_from_this();
  const WireLimits wire = limits_.wireLimits();
  for (;;) {
    auto peeked = co_await br_->peek(1);
    std::shared_ptr<Exchange> xs;
    {
      std::lock_guard lk(mu_);
      if (expected_ > 0) xs = current_;
    }
    if (!xs) {
      idleFault(peeked);
      co_return;
    }
    if (!peeked.ok()) {
      ExchangeEvent ev{ExchangeEvent::Head};
      ev.err = peeked.error();
      ev.readBeforeAnswer = true;
      xs->box->post(std::move(ev));
      close(peeked.error());
      co_return;
    }

    HeadReadOptions hopt;
    hopt.method = xs->req->method;
    hopt.continueGate = xs->gate.get();
    hopt.interim = xs->interim;
    hopt.limits = wire;
    HeadReadStatus st;
    auto head = co_await readAnswerHead(*br_, hopt, &st);
    if (!head.ok()) {
      ExchangeEvent ev{ExchangeEvent::Head};
      ev.err = head.error();
      ev.readBeforeAnswer = !st.firstByte;
      xs->box->post(std::move(ev));
      close(head.error());
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      expected_ = 0;
      current_.reset();
    }
    AnswerHead& h = head.value();
    Answer& a = h.answer;
    const bool closeAfter = h.close || xs->req->close || a.status < 200;

    if (a.status == 101) {
      if (isProtocolSwitch(a)) {
        // The connection now belongs to the caller: its count is released at once and the
        // pool no longer tracks it.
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
        ExchangeEvent ev{ExchangeEvent::Head};
        ev.answer = std::move(a);
        xs->box->post(std::move(ev));
        co_return;
      }
      a.body = makeEmptyBody();
      ExchangeEvent ev{ExchangeEvent::Head};
      ev.answer = std::move(a);
      close(Error("http: 101 answer without a protocol switch"));
      xs->box->post(std::move(ev));
      co_return;
    }

    const bool hasBody = h.framing != BodyFraming::None &&
                         !(h.framing == BodyFraming::Length && h.bodyLength == 0);
    if (!hasBody) {
      a.body = makeEmptyBody();
      const bool written = co_await requestWritten(xs);
      bool alive = !closeAfter && !br_->eofSeen() && written;
      if (alive) {
        alive = giveBack();
      } else {
        close(Error("http: connection not reusable after answer"));
      }
      ExchangeEvent ev{ExchangeEvent::Head};
      ev.answer = std::move(a);
      xs->box->post(std::move(ev));
      if (!alive) co_return;
      continue;
    }

    auto bodyBox = Mailbox<BodyEvent>::make(strand_, 8);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto settled = Mailbox<int>::make(strand_, 2);
    BodyEndHook hook = [bodyBox, ended](BodyEnd how) {
      ended->store(true);
      bodyBox->post(BodyEvent{BodyEvent::End, how});
    };
    attachAnswerBody(h, br_, hook, xs->gzipAsked, wire);
    a.body = std::make_shared<SettlingBody>(a.body, settled, ended, bodyBox);
    {
      std::lock_guard lk(mu_);
      bodyBox_ = bodyBox;
      if (closed_) bodyBox->post(BodyEvent{BodyEvent::ConnClosed, BodyEnd::Failed});
    }
    CancelSignal::Registration reg;
    if (xs->cancel) {
      std::weak_ptr<UpstreamConn> weak = self;
      auto cancel = xs->cancel;
      reg = cancel->onFire([weak, cancel] {
        if (auto c = weak.lock()) c->close(cancel->reason());
      });
    }
    {
      ExchangeEvent ev{ExchangeEvent::Head};
      ev.answer = std::move(a);
      xs->box->post(std::move(ev));
    }

    auto ev = co_await bodyBox->receive();
    reg.reset();
    {
      std::lock_guard lk(mu_);
      bodyBox_.reset();
    }
    bool alive = false;
    if (ev && ev->kind == BodyEvent::End && ev->how == BodyEnd::Complete) {
      const bool written = co_await requestWritten(xs);
      alive = !closeAfter && !br_->eofSeen() && written;
      if (alive) {
        alive = giveBack();
      } else {
        close(Error("http: connection not reusable after answer"));
      }
    } else {
      close(Error("http: answer body not read to its end"));
    }
    settled->post(1);
    if (!alive) co_return;
  }
}

}  // namespace quorvia
