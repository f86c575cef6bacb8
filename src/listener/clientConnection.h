#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/onStrand.h"
#include "common/strand.h"
#include "http/cancelSignal.h"
#include "http/handler.h"
#include "listener/clientDeadlines.h"
#include "listener/listenerLimits.h"
#include "listener/readBuffer.h"
#include "listener/strandSync.h"

namespace quorvia {

using ConnStrand = Strand;
// A client socket on the io_context's own executor: far smaller than one on a type-erased
// executor, and so is every operation pending on it (completions reach the strand through
// their handlers).
using ClientSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;



// The one routine through which the listener and its answer writer write the process log.
void listenerLog(std::string_view message);

// Counts request cycles of every connection of the process: the server's quiet watch tells
// from it that a burst is over.
void noteRequestActivity();

// Where a client connection is in its life. Every change goes through
// ClientConnection::transition; Closed is final.
enum class ConnState : std::uint8_t {
  ReadingHead,  // reading a request head (or the first bytes of the next one)
  Serving,      // one request exchange: the handler, its body and its answer
  Idle,         // between requests: only the socket's readiness wait is pending
  Lingering,    // a refusal or an unread body: half-closed, waiting before the close
  TakenOver,    // the handler has the raw stream
  Closed,       // the socket is closed
};
std::string_view connStateName(ConnState s);

class ExchangeLink;

// One accepted client connection: its socket, buffers and deadlines, and the request cycle,
// one request exchange at a time. Everything runs on the connection's strand; the exchange
// (answer writer and request body) reaches it through an ExchangeLink only.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  friend class ClientDeadlines;
  friend class ExchangeLink;

 public:
  using Clock = std::chrono::steady_clock;

  // The connection's strand is its socket's io_context: it lives on the thread that runs it.
  ClientConnection(ClientSocket socket, std::shared_ptr<Handler> handler,
                   const ListenerLimits& limits);
  // The same with limits shared by all connections of a listener.
  ClientConnection(ClientSocket socket, std::shared_ptr<Handler> handler,
                   std::shared_ptr<const ListenerLimits> limits);
  ~ClientConnection();

  // Serves the connection's requests one after another until it is closed or taken over. The
  // connection keeps itself alive meanwhile: the caller may drop its pointer.
  void start();

  const ConnStrand& strand() const { return deadlines_->strand(); }
  ConnState state() const { return state_; }

 private:
  // A deadline that may be unset, in the size of a time point.
  class Deadline {
   public:
    explicit operator bool() const { return at_ != Clock::time_point::max(); }
    Clock::time_point operator*() const { return at_; }
    Deadline& operator=(Clock::time_point at) {
      at_ = at;
      return *this;
    }
    void reset() { at_ = Clock::time_point::max(); }

   private:
    Clock::time_point at_ = Clock::time_point::max();
  };

  // How one request ends for the connection.
  enum class After : std::uint8_t { KeepAlive, Close, CloseLinger, TakenOver };
  // Where the request cycle begins: with a new connection's first request, or when the idle
  // wait saw the socket readable.
  enum class Entry : std::uint8_t { NewConnection, AfterIdle };
  // Whether the next request's first bytes are here: yes, no (the connection ended), or only
  // a wait on the socket can tell.
  enum class Start : std::uint8_t { Here, Gone, Wait };
  // What the socket's one readiness wait is for: none pending; noticing the client leaving or
  // reading ahead while the handler runs; the same parked at the end of the answer, and
  // completed while parked; or the idle wait for the next request.
  enum class Watch : std::uint8_t { None, Request, Parked, Arrived, Idle };
  // A read or write under a deadline: none, pending, or cancelled because the deadline passed.
  enum class Timed : std::uint8_t { Off, Pending, Expired };
  struct HeadOutcome;
  struct WatchHandler;
  struct Cycle;
  class TakenOverStream;

  // Whether `to` may follow the current state; the change itself, with what entering `to`
  // does (Closed closes the socket). False, and no change, when it may not.
  bool transition(ConnState to);

  // ---- The request cycle.
  void spawnRequests(Entry entry);
  asio::awaitable<void> serveRequests(Entry entry);
  asio::awaitable<After> serveNext();
  asio::awaitable<void> skipLineEndsAfterPost();
  // What the bytes buffered so far make of the request head: its outcome, or nullopt while
  // more bytes must come. A plain call: the head is nearly always in the buffer already.
  std::optional<HeadOutcome> headSoFar(class HeadScanner& scanner, struct RequestHead& head);
  // Reads on until headSoFar has an outcome.
  asio::awaitable<HeadOutcome> readHead(class HeadScanner& scanner, struct RequestHead& head);
  asio::awaitable<After> serveRequest(struct RequestHead& head);
  // The log line of a handler that failed with `what`.
  std::string panicText(std::string_view what) const;
  asio::awaitable<void> answerExpectationFailed(class ClientAnswer& answer);
  asio::awaitable<void> answerOptions(class ClientAnswer& answer, class RequestBody& body,
                                      std::int64_t contentLength);
  void endRequestCancel();
  // Up to the first 4 bytes of the next request (tryRequestStart: only what the socket
  // already reported).
  Start tryRequestStart();
  asio::awaitable<bool> requestStart();
  asio::awaitable<void> refuse(std::string_view bytes);
  asio::awaitable<void> lingerClose();
  void endConnection();

  // ---- Deadlines.
  void armTimer(Clock::time_point deadline);
  void timerExpired(std::uint32_t seq);

  // ---- The socket's readiness wait: while a handler runs and its request body is at its
  // end, it notices the client leaving (the connection cancellation fires) or the next
  // request arriving early (its start is read into the buffer). At the end of the answer it
  // is parked, and goes on as the wait for the next request if the connection is kept alive;
  // a take-over or an aborted answer stops it.
  void startBackgroundRead();
  void parkBackgroundRead();
  void stopBackgroundRead();
  void waitForNextRequest();
  void startWatch(Watch what);
  void watchDone(std::uint32_t seq, std::error_code ec);
  void requestWatchDone(std::error_code ec);

  // ---- Reading. Unread bytes already taken from the socket, and one more socket read into
  // them (at most `max` bytes, under the read deadline). A failed read fires the connection
  // cancellation. Errors: Error::eof(), "read tcp L->R: i/o timeout" (Timeout), others.
  std::string_view buffered() const { return rbuf_.unread(); }
  void consume(std::size_t n) { rbuf_.consume(n); }
  asio::awaitable<Result<std::size_t>> fill(std::size_t max);
  // The same read straight into `buf`, past the read buffer: a request body's bytes that the
  // buffer need not hold (call only with nothing buffered). Same deadline, errors and
  // cancellation as fill().
  asio::awaitable<Result<std::size_t>> readDirect(std::span<char> buf);
  // A failed read as fill() reports it (an ended stream is Error::eof()), and the connection
  // cancellation it fires.
  Error readFailed(std::error_code ec);
  // One direct read of what a readiness wait reported (see readable_): true with `n` bytes,
  // the end (eof) or a failure in `ec`; false when there is nothing to take that way.
  bool tryReadReported(asio::mutable_buffer buf, std::error_code& ec, std::size_t& n);
  asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf, Deadline deadline);

  // ---- Writing, through the write buffer, under writeLock_ across a sequence that must not
  // interleave with other output. A failed write is kept (later writes fail with it) and
  // fires the connection cancellation. tryBuffer collects `data` when it fits the buffer;
  // tryFlush sends the buffer when the socket takes it whole, or finds the writes failed
  // (writeResult tells); buffer and flush do the rest, waiting for the socket.
  bool tryBuffer(std::span<const char> data);
  asio::awaitable<Result<void>> buffer(std::span<const char> data);
  bool tryFlush();
  asio::awaitable<Result<void>> flush();
  StrandMutex& writeLock();
  Result<void> writeResult() const;
  bool writeFailed() const;
  // Writes the `n` bytes that sit in the pipe `pipeFd` after what is buffered, moved to the
  // socket inside the kernel (splice), under the write deadline like any write.
  asio::awaitable<Result<void>> spliceFrom(int pipeFd, std::size_t n);
  // Room in the write buffer before `adding` more bytes go in.
  void reserveWriteBuffer(std::size_t adding);
  // Keeps the failure of a write, which every later write reports, and ends the connection.
  const Error& failWrites(const std::error_code& ec);
  asio::awaitable<std::error_code> writeRaw(std::span<const char> data);
  // Why no write may start now (closed, or the write deadline passed), if anything.
  std::error_code writeRefused() const;
  // Waits until the socket takes bytes again, under the write deadline when one is set.
  asio::awaitable<std::error_code> waitWritable();
  Error readError(const std::error_code& ec) const;
  Error writeErrorText(const std::error_code& ec) const;
  void releaseIdleBuffers();
  // The connection cancellation: a failed read or write, or the end of the connection. It
  // fires the request cancellation of the request being served, and of every later one.
  void cancelConnection();

  // ---- Take-over: the raw connection leaves the listener's hands; plain socket operations
  // without deadlines for it, on the strand.
  std::shared_ptr<ByteStream> takeOver();
  asio::awaitable<Result<std::size_t>> rawReadSome(std::span<char> buf);
  asio::awaitable<Result<void>> rawWriteAll(std::span<const char> data);
  Result<void> shutdownSend();

  ClientSocket socket_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const ListenerLimits> limits_;
  std::string remoteAddr_;
  std::string localAddr_;
  // What only a request cycle uses, from its first read to the end of its answer (and on
  // while the connection lingers, is taken over or closes): made as the cycle begins, dropped
  // as the connection goes idle. Present in every state but Idle, and in Closed when the idle
  // wait ended the connection.
  std::unique_ptr<Cycle> cycle_;

  ReadBuffer rbuf_;
  Deadline readDeadline_;
  // One deadline in the io_context's queue times the idle wait and the reads and writes under
  // a deadline; its expiry reaches the strand as timerExpired. Between requests a connection
  // holds no coroutine and no timer: only the socket's readiness wait, whose handler holds the
  // connection, and its place in that queue, from which the deadline ends the wait. The
  // queue also keeps the strand, the same for all connections of its io_context.
  ClientDeadlines* deadlines_;
  DeadlineEntry deadlineEntry_;

  // The small members last and together: thousands of connections idle at once, and a
  // connection object within the size asserted below the class takes, with its reference
  // counts, the allocator's next smaller size.
  // The socket's one current readiness wait has this number; a wait stopped or replaced
  // meanwhile completes with an outdated one and is ignored.
  std::uint32_t watchSeq_ = 0;
  ConnState state_ = ConnState::ReadingHead;
  Watch watch_ = Watch::None;
  // The socket reported bytes or its end that no read has taken yet: the next read asks for
  // them at once instead of through the event loop.
  bool readable_ = false;
  bool timerArmed_ = false;  // a deadline of this connection is queued
  bool connCanceled_ = false;
  bool lastWasPost_ = false;  // the request before the next one was a POST
};
static_assert(sizeof(ClientConnection) <= 240, "an idle connection's object outgrew its size class");

// All that one request's exchange, its body and its answer writer, may do with the
// connection; it holds the connection alive. Every call runs on the connection's strand
// (onStrand gets a caller there).
class ExchangeLink {
 public:
  explicit ExchangeLink(std::shared_ptr<ClientConnection> c) : c_(std::move(c)) {}

  const ConnStrand& strand() const { return c_->strand(); }
  const ListenerLimits& limits() const { return *c_->limits_; }
  // Runs `f` (returning an awaitable) on the strand, without a frame of its own when the
  // caller is there already. `f` must not be a coroutine itself: on the strand it is called
  // here and dies with this call, and its captures with it.
  template <class F>
  auto onStrand(F f) const -> decltype(f()) {
    if (runningOn(strand())) return f();
    return quorvia::onStrand(strand(), std::move(f));
  }

  // Reading the request body.
  std::string_view buffered() const { return c_->buffered(); }
  void consume(std::size_t n) { c_->consume(n); }
  asio::awaitable<Result<std::size_t>> fill(std::size_t max) { return c_->fill(max); }
  asio::awaitable<Result<std::size_t>> readDirect(std::span<char> buf) { return c_->readDirect(buf); }
  // The body is read to its end while the handler runs: the client may only leave, or send
  // its next request early.
  void bodyAtEnd() { c_->startBackgroundRead(); }

  // Writing the answer (see ClientConnection's writing).
  asio::awaitable<StrandMutex::Guard> lockWrites() { return c_->writeLock().lock(); }
  // The lock at once when nobody holds it, as for nearly every answer; else an empty Guard,
  // and lockWrites() waits for it.
  StrandMutex::Guard tryLockWrites() { return c_->writeLock().tryLock(); }
  bool tryBuffer(std::span<const char> data) { return c_->tryBuffer(data); }
  asio::awaitable<Result<void>> buffer(std::span<const char> data) { return c_->buffer(data); }
  bool tryFlush() { return c_->tryFlush(); }
  asio::awaitable<Result<void>> flush() { return c_->flush(); }
  asio::awaitable<Result<void>> spliceFrom(int pipeFd, std::size_t n) {
    return c_->spliceFrom(pipeFd, n);
  }
  bool writeFailed() const { return c_->writeFailed(); }
  // An answer that cannot go on: the connection ends with it.
  void drop() { c_->transition(ConnState::Closed); }

  // The answer is complete.
  void answerDone() { c_->parkBackgroundRead(); }
  bool takenOver() const { return c_->state_ == ConnState::TakenOver; }
  std::shared_ptr<ByteStream> takeOver() { return c_->takeOver(); }

 private:
  std::shared_ptr<ClientConnection> c_;
};

}  // namespace quorvia
