#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "common/strand.h"
#include "http/message.h"
#include "upstream/connectMethod.h"
#include "upstream/netStream.h"
#include "upstream/transportLimits.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/bufferedWriter.h"

namespace quorvia {

class ConnPool;
class ContinueGate;
struct AnswerHead;
struct HeadReadStatus;
struct BodyWriter;
struct DialedConn;
class BodySettler;

// Why a connection was closed. Nothing reports it as text, only the error kind that goes with
// it; the names are for logs and tests.
enum class CloseReason : std::uint8_t {
  BadStateOnReturn,      // returned to the pool already broken
  IdleTooOld,            // idle past the time limit when a request looked at it
  TooManyIdleForKey,     // no room among its key's idle connections
  TooManyIdle,           // the least recently idle one, when all keys hold too many
  IdleTimeout,           // its idle timer fired
  TransportClosed,       // the transport went away
  ServerClosedIdle,      // the server ended it, or timed it out, while it was idle
  IdleReadFailed,        // the idle watch's read failed otherwise
  RequestCanceled,       // the request was cancelled during its exchange
  WriteError,            // writing the request failed
  HeadNotRead,           // reading the answer head failed
  HeadTimeout,           // the answer head did not come in time
  NotAProtocolSwitch,    // a 101 answer without the headers of a switch
  NotReusable,           // the answer or request asked to close, or the request was not all sent
  BodyNotReadToEnd,      // the answer body was closed or dropped before its end
};
const char* closeReasonName(CloseReason r);

// What the connection is doing, as logs and tests name it. A request with a body is written
// beside the head read: the phase follows the request until its head has been read.
enum class ConnPhase : std::uint8_t {
  Idle,          // in the pool, or between exchanges
  Writing,       // the request is going out
  AwaitingHead,  // all of it is out; the answer-head timer runs
  HeadTimedOut,  // that timer fired (the connection is closed)
  ReadingBody,   // the caller reads the answer body
  Switched,      // handed to a protocol switch: no longer the pool's
};
const char* connPhaseName(ConnPhase p);

// What the repeat rule needs to know about a failed exchange.
struct ExchangeReport {
  bool nothingWritten = false;     // not a byte of the request reached the connection
  bool readBeforeAnswer = false;   // a read failed before the first byte of the answer
};

// One open connection to the upstream server (or through a proxy). Its stream has one user at
// a time, always on the connection's strand, the event loop of the I/O thread that owns it:
// while the connection idles in the pool, the idle watch (a readiness wait or a one-byte peek
// that notices a server closing it or talking out of turn); during an exchange, the exchange
// itself, which stops the watch first, writes the request and reads the answer head in one
// coroutine. A request with a body gets a writer coroutine beside it, so an early answer is
// read while the body still goes out. The answer body is read by the caller through the
// stream; its end settles the connection (back to the pool or closed) before the caller's last
// read returns. A plain TCP connection taken by a request of another thread moves to that
// thread first (moveTo). The closed reason and the pool's count are guarded by the
// connection's mutex, taken after the pool's lock (see ConnPool), never held across I/O.
class UpstreamConn : public std::enable_shared_from_this<UpstreamConn> {
 public:
  // `key` is the pool's own copy of the key, which lives as long as the pool (held here).
  UpstreamConn(std::shared_ptr<ConnPool> pool, ConnectMethod cm, std::string_view key,
               Strand strand, DialedConn d, const TransportLimits& limits);
  ~UpstreamConn();

  // Runs one exchange for `req`. On failure, `report` says what the repeat rule needs.
  asio::awaitable<Result<Answer>> exchange(OutgoingRequest& req, const InterimCallback& interim,
                                           ExchangeReport& report);

  // Records the reason (the first one counts), closes the stream, releases the key's count
  // and wakes everything that waits on the connection. Safe from any thread. Nothing reports
  // the reason's text, only its kind: a fixed text keeps a close, as common as a request under
  // pool churn, free of allocations.
  void close(CloseReason why, ErrorKind kind = ErrorKind::Other);
  // close() for a connection that carries no exchange: one the pool lets go from its idle
  // list or takes no more. Its stream ends with a reset where that loses nothing.
  void closeIdle(CloseReason why);
  // Why it was closed; none while open.
  std::optional<CloseReason> closeReason() const;
  // On the connection's strand.
  ConnPhase phase() const { return phase_; }

  bool broken() const;
  bool reused() const;
  void markReused();
  const ConnectMethod& connectMethod() const { return cm_; }
  std::string_view key() const { return key_; }
  const Strand& strand() const { return strand_; }

  // Whether the connection can move to another thread's event loop (plain TCP), or must be
  // used from there (TLS: the session's state is bound to its loop).
  bool movable() const { return tcp_ != nullptr; }
  // Takes a movable connection that nothing uses (just taken from the pool) to the thread of
  // `to`, from which this is awaited: its old thread ends the idle watch and the timers there
  // first, so that the socket has one owner at every moment.
  asio::awaitable<void> moveTo(Strand to);
  // The same in two steps, for a connection handed on by its own thread: there, at once,
  // leave() lets go of the event loop (false, changing nothing, while an idle watch or a
  // readiness wait is pending: then moveTo it is); on the thread of `to`, arrive() takes it
  // up. arrive() does nothing and says false unless the connection has left its thread.
  bool leave();
  bool arrive(Strand to);

  // Idle bookkeeping, guarded by the pool's lock.
  struct IdleState {
    bool idle = false;
    std::uint64_t generation = 0;
    std::chrono::system_clock::time_point since;
    std::list<std::shared_ptr<UpstreamConn>>::iterator lruPos;
  };
  IdleState& idleState() { return idle_; }
  // (Re)starts the idle timer for the idle period `generation` and the idle watch, on `home`:
  // the connection's strand as the pool read it when it made the connection idle.
  void startIdleTimer(std::uint64_t generation, const Strand& home);

 private:
  friend class BodySettler;

  asio::awaitable<Result<Answer>> exchangeHere(OutgoingRequest& req, const InterimCallback& interim,
                                               ExchangeReport& report);
  // A canceled request, or a hop onto the connection's strand.
  asio::awaitable<Result<Answer>> exchangeFromAfar(OutgoingRequest& req,
                                                    const InterimCallback& interim,
                                                    ExchangeReport& report);
  asio::awaitable<void> leaveThread(std::shared_ptr<UpstreamConn> self);
  // The last step of leaving a thread: its timers end, and none of their handlers that runs
  // there later touches the connection.
  void quietTimers();
  asio::awaitable<void> writeTask(std::shared_ptr<UpstreamConn> self, std::shared_ptr<BodyWriter> w,
                                  std::uint64_t headGen);
  // Whether the request was completely written, waiting briefly for its writer.
  asio::awaitable<bool> requestWritten(const std::shared_ptr<BodyWriter>& w);
  void startWatch();
  // Stops the idle watch at once where that needs no wait, and says whether it did; else
  // stopWatch() waits until the watch has let go of the stream.
  bool tryStopWatch();
  void spawnPeek();
  asio::awaitable<void> idleWatch(std::shared_ptr<UpstreamConn> self);
  // Stops the idle watch and waits until it has let go of the stream.
  asio::awaitable<void> stopWatch();
  void idleFault(const Result<std::span<const char>>& peeked);
  void armHeadTimer(std::uint64_t headGen);
  void startHeadTimer();
  // The idle period `generation` starts: its timer and the idle watch, on the strand.
  void beginIdle(std::uint64_t generation);
  void armIdleTimer();
  // close() that tells whether its reason was the first.
  bool closeWith(CloseReason why, ErrorKind kind = ErrorKind::Other, bool idle = false);
  // The parts of one exchange (see exchangeHere).
  struct Exchange;
  Exchange beginExchange(OutgoingRequest& req);
  asio::awaitable<Error> headFailed(const Error& err, const HeadReadStatus& st,
                                    OutgoingRequest& req, Exchange& x, ExchangeReport& report);
  Result<Answer> answerArrived(AnswerHead& h, OutgoingRequest& req, Exchange& x);
  // The request is out: the answer head is due from now on.
  void requestSent(std::uint64_t headGen);
  // The round trip's view of a failure, by the precedence of failures.
  Error mapError(const Error& err, bool readBeforeAnswer, const std::optional<Error>& bodyReadError,
                 std::uint64_t startBytes, const std::shared_ptr<CancelSignal>& cancel,
                 ExchangeReport& report) const;
  // Returns the connection by the return rule; false if it was closed instead.
  bool giveBack();

  std::shared_ptr<ConnPool> pool_;
  ConnectMethod cm_;
  std::string_view key_;
  Strand strand_;
  std::shared_ptr<ByteStream> stream_;
  TcpStream* tcp_ = nullptr;  // the same stream when it is plain TCP
  bool proxyForm_;
  std::string proxyAuthorization_;
  TransportLimits limits_;
  std::shared_ptr<BufferedReader> br_;
  std::unique_ptr<BufferedWriter> bw_;

  // On the strand only.
  asio::steady_timer idleTimer_;
  asio::steady_timer headTimer_;
  asio::steady_timer watchEnded_;
  asio::cancellation_signal watchSignal_;  // the peek
  // The idle watch: a readiness wait (plain TCP with nothing buffered), else a one-byte peek,
  // which an exchange taking the connection must let finish (Stopping).
  enum class Watch : std::uint8_t { None, Readiness, Peek, Stopping };
  Watch watch_ = Watch::None;
  std::uint64_t watchId_ = 0;  // a readiness wait of an earlier watch completes ignored
  ConnPhase phase_ = ConnPhase::Idle;
  std::uint64_t headGen_ = 0;  // which exchange's head the head timer is for
  // The timers are armed lazily (see armHeadTimer): these say what they are armed for.
  bool headTimerArmed_ = false;
  std::uint64_t headDeadlineGen_ = 0;
  std::chrono::steady_clock::time_point headDeadline_;
  bool idleTimerArmed_ = false;
  std::uint64_t idleGen_ = 0;
  std::chrono::steady_clock::time_point idleDeadline_;
  // Counts the threads the connection has left. A timer handler compares it with the count at
  // its arming: one that runs on a thread the connection has left since finds it changed and
  // returns without a look at anything else, which the thread now owning it may be changing.
  std::atomic<std::uint32_t> moves_{0};
  // It let go of its old thread and no thread has taken it up yet. Atomic: a request may ask
  // a connection that another thread still owns (see ConnPool::bringHere).
  std::atomic<bool> leftThread_{false};

  IdleState idle_;

  mutable std::mutex mu_;
  // Why and how it was closed; none while open.
  std::optional<CloseReason> closedWhy_;
  ErrorKind closedKind_ = ErrorKind::Other;
  bool reused_ = false;
  bool counted_ = true;  // holds one of its key's counts
  std::shared_ptr<ContinueGate> gate_;  // of the exchange under way, released on close
};

}  // namespace quorvia
