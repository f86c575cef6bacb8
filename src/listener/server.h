#pragma once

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
#include "listener/listenerLimits.h"

namespace quorvia {

struct ListenerSettings {
  std::string address;  // ":" + proxyPort
  std::shared_ptr<Handler> handler;
  ListenerLimits limits;
  // Tests only: consulted before every accept; an error returned is treated as if accept had
  // failed with it.
  std::function<std::optional<std::error_code>()> acceptFault;
};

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
