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
#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "http/message.h"
#include "upstream/connectMethod.h"
#include "upstream/dialer.h"
#include "upstream/mailbox.h"
#include "upstream/netStream.h"
#include "upstream/transport.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/bufferedWriter.h"

namespace quorvia {

class ConnPool;
struct Exchange;
struct BodyEvent;

// What the repeat rule needs to know about a failed exchange.
struct ExchangeReport {
  bool nothingWritten = false;     // not a byte of the request reached the connection
  bool readBeforeAnswer = false;   // a read failed before the first byte of the answer
};

// One open connection to the upstream server (or through a proxy). Its reader coroutine runs
// on the connection's strand for the connection's whole life: it reads answer heads while an
// answer is expected and otherwise watches the idle connection. Each exchange spawns a writer
// coroutine on the same strand. Flags, the closed reason and the expected-answer count are
// guarded by the connection's mutex, which is taken after the pool's idle lock and before
// its count lock, and never held across I/O.
class UpstreamConn : public std::enable_shared_from_this<UpstreamConn> {
 public:
  UpstreamConn(std::shared_ptr<ConnPool> pool, ConnectMethod cm, Strand strand, DialedConn d,
               const TransportLimits& limits);
  ~UpstreamConn();

  // Starts the reader coroutine.
  void start();

  // Runs one exchange for `req`. On failure, `report` says what the repeat rule needs.
  asio::awaitable<Result<Answer>> exchange(OutgoingRequest& req, InterimCallback interim,
                                           ExchangeReport& report);

  // Records the reason (the first one counts), closes the stream, releases the key's count
  // and wakes everything that waits on the connection. Safe from any thread.
  void close(Error reason);

  bool broken() const;
  bool reused() const;
  void markReused();
  const ConnectMethod& connectMethod() const { return cm_; }
  const std::string& key() const { return key_; }
  const Strand& strand() const { return strand_; }

  // Idle bookkeeping, guarded by the pool's idle lock.
  struct IdleState {
    bool idle = false;
    std::uint64_t generation = 0;
    std::chrono::system_clock::time_point since;
    std::list<std::shared_ptr<UpstreamConn>>::iterator lruPos;
  };
  IdleState& idleState() { return idle_; }
  // (Re)starts the idle timer for the idle period `generation`.
  void startIdleTimer(std::uint64_t generation);

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeTask(std::shared_ptr<UpstreamConn> self, std::shared_ptr<Exchange> xs);
  // Whether the writer reported the request as completely written, waiting briefly for it.
  asio::awaitable<bool> requestWritten(const std::shared_ptr<Exchange>& xs);
  void idleFault(const Result<std::span<const char>>& peeked);
  // The round trip's view of a failure, by the precedence of failures.
  Error mapError(const Exchange& xs, const Error& err, bool readBeforeAnswer,
                 const std::optional<Error>& bodyReadError, ExchangeReport& report) const;
  // Returns the connection by the return rule; false if it was closed instead.
  bool giveBack();

  std::shared_ptr<ConnPool> pool_;
  ConnectMethod cm_;
  std::string key_;
  Strand strand_;
  std::shared_ptr<ByteStream> stream_;
  // Bytes of requests that reached the connection, readable from any thread.
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  bool proxyForm_;
  std::string proxyAuthorization_;
  TransportLimits limits_;
  std::shared_ptr<BufferedReader> br_;
  std::unique_ptr<BufferedWriter> bw_;  // used on the strand only
  asio::steady_timer idleTimer_;        // on the strand only
  IdleState idle_;

  mutable std::mutex mu_;
  std::optional<Error> closed_;
  bool reused_ = false;
  bool counted_ = true;  // holds one of its key's counts
  int expected_ = 0;
  std::shared_ptr<Exchange> current_;
  std::shared_ptr<Mailbox<BodyEvent>> bodyBox_;
};

}  // namespace quorvia
