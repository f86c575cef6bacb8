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

// One accepted client connection: its socket, buffers and deadlines, and the request cycle.
// Everything runs on the connection's strand; the answer writer and the request body reach
// it from there (or hop there first).
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  friend class ClientDeadlines;

 public:
  using Clock = std::chrono::steady_clock;

  ClientConnection(ClientSocket socket, ConnStrand strand,
                   std::shared_ptr<Handler> handler, const ListenerLimits& limits);
  // The same with limits shared by all connections of a listener.
  ClientConnection(ClientSocket socket, ConnStrand strand,
                   std::shared_ptr<Handler> handler, std::shared_ptr<const ListenerLimits> limits);
  ~ClientConnection();

  // Serves the connection's requests one after another until it is closed or taken over. The
  // connection keeps itself alive meanwhile: the caller may drop its pointer.
  void start();

  const ListenerLimits& limits() const { return *limits_; }
  const ConnStrand& strand() const { return strand_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

  // ---- Reading. Unread bytes already taken from the socket, and one more socket read into
  // them (at most `max` bytes, under the read deadline). A failed read fires the connection
  // cancellation. Errors: Error::eof(), "read tcp L->R: i/o timeout" (Timeout), others.
  std::string_view buffered() const { return rbuf_.unread(); }
  void consume(std::size_t n) { rbuf_.consume(n); }
  asio::awaitable<Result<std::size_t>> fill(std::size_t max);

  // ---- Writing, through the 4 KiB write buffer. Callers hold writeLock across a sequence
  // that must not interleave with other output. A failed write is kept (later writes fail
  // with it) and fires the connection cancellation.
  StrandMutex writeLock;
  asio::awaitable<Result<void>> bufferedWrite(std::span<const char> data);
  asio::awaitable<Result<void>> flushWrites();
  // The same without a coroutine where nothing needs to wait, the usual case: bufferNow
  // collects `data` when it fits the buffer (false: call bufferedWrite); flushNow sends the
  // buffer when the socket takes it whole and sets `out` (false: call flushWrites).
  bool bufferNow(std::span<const char> data);
  bool flushNow(Result<void>& out);
  // Writes the `n` bytes that sit in the pipe `pipeFd` after what is buffered, moved to the
  // socket inside the kernel (splice), under the write deadline like any write.
  asio::awaitable<Result<void>> spliceFrom(int pipeFd, std::size_t n);
  // Room in the write buffer before `adding` more bytes go in.
  void reserveWriteBuffer(std::size_t adding);
  // Keeps the failure of a write, which every later write reports, and ends the connection.
  const Error& failWrites(const std::error_code& ec);
  bool writeFailed() const { return writeError_ != nullptr; }
  void closeSocket();

  // ---- Background read, while a handler runs and its request body is at its end: a readiness
  // wait that notices the client leaving (the connection cancellation fires) or the next
  // request arriving early (its start is read into the buffer). At the end of the answer it
  // is parked, and goes on as the wait for the next request if the connection is kept alive;
  // a take-over or an aborted answer stops it.
  void startBackgroundRead();
  void parkBackgroundRead();
  void stopBackgroundRead();

  // ---- Take-over: the raw connection leaves the listener's hands.
  bool takenOver() const { return takenOver_; }
  std::shared_ptr<ByteStream> takeOver();

  // For the taken-over stream: plain socket operations without deadlines, on the strand.
  asio::awaitable<Result<std::size_t>> rawReadSome(std::span<char> buf);
  asio::awaitable<Result<void>> rawWriteAll(std::span<const char> data);
  Result<void> shutdownSend();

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

  // Ended: no request to serve (a refusal was sent, or nothing is to be said).
  enum class After { KeepAlive, Close, CloseLinger, TakenOver, Ended };
  // How a run of the request cycle begins: with the connection's first request, or at the end
  // of an idle wait, when the socket became readable (bytes, the client's end, or the wait
  // cancelled at the deadline) or the wait failed.
  enum class Begin { FirstRequest, Readable, WaitFailed };
  struct HeadOutcome;

  void spawnRequests(Begin begin);
  asio::awaitable<void> serveRequests(Begin begin);
  void waitForNextRequest();
  void armTimer(Clock::time_point deadline);
  void timerExpired(std::uint32_t seq);
  asio::awaitable<After> serveNext();
  asio::awaitable<void> skipLineEndsAfterPost();
  asio::awaitable<HeadOutcome> readHead(struct RequestHead& head);
  asio::awaitable<After> serveRequest(struct RequestHead& head);
  asio::awaitable<void> answerExpectationFailed(class ClientAnswer& answer);
  asio::awaitable<void> answerOptions(class ClientAnswer& answer, class RequestBody& body,
                                      std::int64_t contentLength);
  void endRequestCancel();
  asio::awaitable<bool> readRequestStart();
  // The same from bytes the socket already reported, without a coroutine; nothing when the
  // full path must run.
  std::optional<bool> requestStartNow();
  // One direct read of what a readiness wait reported (see readable_): true with `n` bytes,
  // the end (eof) or a failure in `ec`; false when there is nothing to take that way.
  bool readReported(asio::mutable_buffer buf, std::error_code& ec, std::size_t& n);
  asio::awaitable<void> refuse(std::string_view bytes, bool linger);
  asio::awaitable<void> lingerClose();
  enum class Watch : std::uint8_t { None, Request, Parked, Idle };
  struct WatchHandler;
  void startWatch(Watch what);
  void watchDone(std::uint32_t seq, std::error_code ec);
  void requestWatchDone(std::error_code ec);
  asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf, Deadline deadline);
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

  ClientSocket socket_;
  ConnStrand strand_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const ListenerLimits> limits_;
  std::string remoteAddr_;
  std::string localAddr_;
  // The request cancellation of the request being served; nullptr between requests.
  std::shared_ptr<CancelSignal> reqCancel_;

  ReadBuffer rbuf_;
  std::string wbuf_;
  std::unique_ptr<Error> writeError_;  // rare: no room for it in every connection
  Deadline readDeadline_;
  Deadline writeDeadline_;
  // One deadline in the io_context's queue times the idle wait and the reads and writes under
  // a deadline; its expiry reaches the strand as timerExpired. Between requests a connection
  // holds no coroutine and no timer: only the socket's readiness wait, whose handler holds the
  // connection, and its place in that queue, from which the deadline cancels the wait.
  ClientDeadlines* deadlines_;
  DeadlineEntry deadlineEntry_;
  // A read or write under a deadline, and the signal that cancels it alone when the timer
  // finds its deadline passed (their flags are below, with the others).
  Clock::time_point timedReadDeadline_;
  Clock::time_point timedWriteDeadline_;
  asio::cancellation_signal readCancel_;
  asio::cancellation_signal writeCancel_;
  std::size_t headBudget_ = 0;

  // The small members last and together: thousands of connections idle at once, and a
  // connection object within the size asserted below the class takes, with its reference
  // counts, the allocator's next smaller size.
  // The socket's one current readiness wait and what it is for; a wait stopped or replaced
  // meanwhile completes with an outdated number and is ignored.
  std::uint32_t watchSeq_ = 0;
  Watch watch_ = Watch::None;
  bool parkedDone_ = false;  // the parked wait completed before the connection went idle
  // The socket reported bytes or its end that no read has taken yet: the next read asks for
  // them at once instead of through the event loop.
  bool readable_ = false;
  struct TimedOp {
    bool pending = false;
    bool timedOut = false;
  };
  TimedOp timedRead_;
  TimedOp timedWrite_;
  bool timerArmed_ = false;   // a deadline of this connection is queued
  bool connCanceled_ = false;
  bool idleWaiting_ = false;  // the wait for the next request is under way
  bool idleExpired_ = false;  // ... and its deadline passed
  bool lastWasPost_ = false;  // the request before the next one was a POST
  bool takenOver_ = false;
  bool closed_ = false;
};
static_assert(sizeof(ClientConnection) <= 432, "an idle connection's object outgrew its size class");

}  // namespace quorvia
