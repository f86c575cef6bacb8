#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"
#include "http/handler.h"

namespace quorvia {

// Every time limit, size and count of the listener and its answer writer. The defaults are the
// system's values; tests shorten them.
struct ListenerLimits {
  // One deadline for the whole request (head and body), from the start of reading its head.
  std::chrono::milliseconds read{30'000};
  // One deadline for the whole answer, from the end of reading the request head.
  std::chrono::milliseconds write{120'000};
  // The wait for the first bytes of the next request on a kept-alive connection.
  std::chrono::milliseconds idle{30'000};
  // Bytes a head may take from the socket: 1 MiB plus 4 KiB of slack.
  std::size_t headBudget = 1'048'576 + 4'096;
  // TCP keep-alive: first probe after this much silence, then one every interval.
  std::chrono::seconds keepAliveIdle{15};
  std::chrono::seconds keepAliveInterval{15};
  // After a half-close, how long to let the client read before closing.
  std::chrono::milliseconds linger{500};
  // Unread request body the answer writer reads and drops to keep a connection usable.
  std::int64_t drainLimit = 262'144;
  // Bytes of body collected before the head goes out (short answers get a length).
  std::size_t answerBuffer = 2'048;
  std::size_t readBuffer = 4'096;
  std::size_t writeBuffer = 4'096;
  // Back-off after a temporary accept failure: doubles from min up to max.
  std::chrono::milliseconds acceptBackoffMin{5};
  std::chrono::milliseconds acceptBackoffMax{1'000};
  // Body of an "OPTIONS *" request read and dropped; more than this closes the connection.
  std::int64_t optionsBody = 4'096;
  // Bytes of stack trace in a panic line.
  std::size_t stackTrace = 65'536;
};

struct ListenerSettings {
  std::string address;  // ":" + proxyPort
  std::shared_ptr<Handler> handler;
  ListenerLimits limits;
  // Tests only: consulted before every accept; an error returned is treated as if accept had
  // failed with it.
  std::function<std::optional<std::error_code>()> acceptFault;
};

// Counts request cycles of every connection of the process: the quiet watch of serve() tells
// from it that a burst is over.
void noteRequestActivity();

class Server {
 public:
  Server(asio::io_context& ioc, ListenerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Errors read as serve reports them, e.g.
  // "listen tcp: address 99999: invalid port", "listen tcp :8080: bind: address already in use".
  Result<void> listen();
  // The bound port, after listen().
  unsigned short port() const;
  // Accepts until accepting fails for good; returns that error.
  asio::awaitable<Error> acceptLoop();
  // listen() (unless done) + acceptLoop(), running the io_context on the calling thread and threads-1 more
  // event loops, one thread each; accepted connections are spread over all of them.
  // Returns the error that ended serving; it never returns success.
  Error serve(unsigned threads);

 private:
  // Once requests have stopped coming for a second after a burst, hands the memory the burst
  // freed back to the system.
  asio::awaitable<void> quietWatch();
  // The TCP options every client connection gets: no delay and keep-alive probes.
  void setClientSocketOptions();
  // The event loop the next accepted connection lives on.
  asio::io_context& nextHome();
  void startConnection(asio::io_context& home,
                       asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> socket);

  asio::io_context& ioc_;
  ListenerSettings settings_;
  // Shared by every connection, rather than a copy in each.
  std::shared_ptr<const ListenerLimits> limits_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::string localText_;  // "[::]:8080", for accept error texts
  // The event loops of the other I/O threads, while serve() runs; ioc_ is the first thread's.
  std::vector<std::unique_ptr<asio::io_context>> others_;
  std::size_t turn_ = 0;  // by the accept loop only
};

}  // namespace quorvia
