#pragma once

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
struct BodyWriter;
struct DialedConn;
class BodySettler;

// What the repeat rule needs to know about a failed exchange.
struct ExchangeReport {
  bool nothingWritten = false;     // not a byte of the request reached the connection
  bool readBeforeAnswer = false;   // a read failed before the first byte of the answer
};

// One open connection to the upstream server (or through a proxy). Its stream has one user at
// a time, always on the connection's strand: while the connection idles in the pool, the idle
// watch (a one-byte peek that notices a server closing it or talking out of turn); during an
// exchange, the exchange itself, which stops the watch first, writes the request and reads the
// answer head in one coroutine. A request with a body gets a writer coroutine beside it, so an
// early answer is read while the body still goes out. The answer body is read by the caller
// through the stream, whose operations run on the strand too; its end settles the connection
// (back to the pool or closed) before the caller's last read returns. Flags and the closed
// reason are guarded by the connection's mutex, which is taken after the pool's idle lock and
// before its count lock, and never held across I/O.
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
  void close(const char* why, ErrorKind kind = ErrorKind::Other);
  // close() for a connection that carries no exchange: one the pool lets go from its idle
  // list or takes no more. Its stream ends with a reset where that loses nothing.
  void closeIdle(const char* why);

  bool broken() const;
  bool reused() const;
  void markReused();
  const ConnectMethod& connectMethod() const { return cm_; }
  std::string_view key() const { return key_; }
  const Strand& strand() const { return strand_; }

  // Idle bookkeeping, guarded by the pool's idle lock.
  struct IdleState {
    bool idle = false;
    std::uint64_t generation = 0;
    std::chrono::system_clock::time_point since;
    std::list<std::shared_ptr<UpstreamConn>>::iterator lruPos;
  };
  IdleState& idleState() { return idle_; }
  // (Re)starts the idle timer for the idle period `generation` and the idle watch.
  void startIdleTimer(std::uint64_t generation);

 private:
  friend class BodySettler;

  asio::awaitable<Result<Answer>> exchangeHere(OutgoingRequest& req, const InterimCallback& interim,
                                               ExchangeReport& report);
  // A canceled request, or a hop onto the connection's strand.
  asio::awaitable<Result<Answer>> exchangeElsewhere(OutgoingRequest& req,
                                                    const InterimCallback& interim,
                                                    ExchangeReport& report);
  asio::awaitable<void> writeTask(std::shared_ptr<UpstreamConn> self, std::shared_ptr<BodyWriter> w,
                                  std::uint64_t headGen);
  // Whether the request was completely written, waiting briefly for its writer.
  asio::awaitable<bool> requestWritten(const std::shared_ptr<BodyWriter>& w);
  void startWatch();
  // Stops the idle watch at once where that needs no wait (true); false: await stopWatch().
  bool stopWatchNow();
  void spawnPeek();
  asio::awaitable<void> idleWatch(std::shared_ptr<UpstreamConn> self);
  // Stops the idle watch and waits until it has let go of the stream.
  asio::awaitable<void> stopWatch();
  void idleFault(const Result<std::span<const char>>& peeked);
  void armHeadTimer(std::uint64_t headGen);
  void startHeadTimer();
  void armIdleTimer();
  // close() that tells whether its reason was the first.
  bool closeWith(const char* why, ErrorKind kind = ErrorKind::Other, bool idle = false);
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
  bool watching_ = false;
  bool watchPeeking_ = false;
  bool watchStopping_ = false;
  std::uint64_t watchId_ = 0;
  bool awaitingHead_ = false;
  bool headTimedOut_ = false;
  std::uint64_t headGen_ = 0;
  // The timers are armed lazily (see armHeadTimer): these say what they are armed for.
  bool headTimerArmed_ = false;
  std::uint64_t headDeadlineGen_ = 0;
  std::chrono::steady_clock::time_point headDeadline_;
  bool idleTimerArmed_ = false;
  std::uint64_t idleGen_ = 0;
  std::chrono::steady_clock::time_point idleDeadline_;

  IdleState idle_;

  mutable std::mutex mu_;
  // Why and how it was closed; none while open.
  const char* closedWhy_ = nullptr;
  ErrorKind closedKind_ = ErrorKind::Other;
  bool reused_ = false;
  bool counted_ = true;  // holds one of its key's counts
  std::shared_ptr<ContinueGate> gate_;  // of the exchange under way, released on close
};

}  // namespace quorvia
