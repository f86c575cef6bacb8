#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::test {

// A blocking TCP server on loopback whose every accepted connection runs `script` on a thread
// of its own (fd, index of the connection from 0). The connection is shut down when the script
// returns; its descriptor is released with the server, so that its number stays unique.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, int index)>;
  explicit ScriptedServer(Script script, bool v6 = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string url(const std::string& path = "/") const;

 private:
  void acceptLoop();
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  bool v6_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// An upstream that serves its first connection: reads the request head (what the reads that
// brought it returned), sends `answer`, then runs `then` on the connection. Later connections
// are closed at once.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, std::function<void(int)> then = {});
  int port() const { return server_.port(); }
  // Waits until the first connection has been served; "" when none came in time.
  std::string received();

 private:
  std::string answer_;
  std::function<void(int)> then_;
  std::promise<std::string> receivedPromise_;
  std::future<std::string> received_;
  std::string head_;
  ScriptedServer server_;
};

// Plain socket steps with a time limit, for scripts and for tests that hold a descriptor.

// Reads byte by byte up to and including the empty line; "" when the peer closed first.
std::string readHead(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads exactly n bytes, or what came before the limit or the end.
std::string readBytes(int fd, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads until `done(text)` holds, the peer closes, or the limit passes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
// True when the peer closed the connection (read gives 0 or an error) within the limit; bytes
// that arrive meanwhile are read and dropped.
bool peerClosed(int fd, std::chrono::milliseconds limit);
void sendText(int fd, const std::string& s);

}  // namespace quorvia::test
