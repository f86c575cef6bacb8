/*
 * Runs small blocking TCP peers on loopback for tests: one thread accepts, and one more per
 * connection runs the test's script on the raw descriptor. The accept loop wakes at least every 20
 * ms to look at the stop flag, which the destructor raises before it joins the threads.
 * ScriptedUpstream sits on top of this server and hands the first request head to the test through
 * a promise. The free functions are the steps scripts are made of; the reading ones fix one
 * deadline on entry, so bytes that trickle in do not extend the limit.
 */
#include "support/loopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorvia::test {

ScriptedServer::ScriptedServer(Script script, bool v6) : script_(std::move(script)), v6_(v6) {
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    // The bind used port 0, so the kernel chose a free port; getsockname writes it back into `a`.
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ::listen(listenFd_, 64);
  // Started after listen(), so a test can connect as soon as the constructor is done.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // Once this thread has ended, nothing adds to fds_ or threads_ any more, which is why the loops
  // after the lock can walk them without it.
  acceptThread_.join();
  {
    std::lock_guard lk(mu_);
    // Wakes scripts blocked in recv on their connection; otherwise the joins below would wait as
    // long as those scripts do.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Closed only after every script has ended, so that none can use a number the kernel has given
  // to something else.
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      script_(fd, index);
      // The descriptor itself is released by the destructor, so that its number stays
      // unique while the server lives.
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

ScriptedUpstream::ScriptedUpstream(std::string answer, std::function<void(int)> then)
    : answer_(std::move(answer)), then_(std::move(then)), received_(receivedPromise_.get_future()),
      server_([this](int fd, int index) {
        // Returning ends the script, and the server then shuts the connection down. It also keeps
        // the promise to one set_value, as a second would throw.
        if (index > 0) return;
        std::string head = readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
        sendText(fd, answer_);
        if (then_) then_(fd);
        // Set last, so received() returns the head only after the answer was sent and `then` has
        // finished.
        receivedPromise_.set_value(std::move(head));
      }) {}

std::string ScriptedUpstream::received() {
  // get() leaves the future invalid, so the head is kept in head_ and later calls return it
  // without waiting. After a time-out the future stays valid and the next call waits again.
  if (received_.valid()) {
    if (received_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    head_ = received_.get();
  }
  return head_;
}

namespace {

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

std::string readHead(int fd, std::chrono::milliseconds limit) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  // One byte per recv, so that nothing after the empty line is taken: a body stays in the socket
  // for the next read.
  while (s.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return "";
    if (::recv(fd, &c, 1, 0) != 1) return "";
    s.push_back(c);
  }
  return s;
}

std::string readBytes(int fd, std::size_t n, std::chrono::milliseconds limit) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (s.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) break;
    // Never asks for more than is missing: for n = 5000 the first recv asks for 4096 bytes and, if
    // it got them all, the next for 904.
    auto k = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (k <= 0) break;
    s.append(buf, static_cast<std::size_t>(k));
  }
  return s;
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  // Tested before the first recv too, so a condition that holds for "" returns without reading.
  // Bytes that came along behind the match stay in the result.
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) break;
    auto k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

bool peerClosed(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

void sendText(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the whole test process. send may take only a part, hence the offset.
    auto k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<std::size_t>(k);
  }
}

}  // namespace quorvia::test
