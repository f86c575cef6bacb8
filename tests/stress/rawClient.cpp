#include "rawClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvia::test {

using Clock = std::chrono::steady_clock;

namespace {

int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of the first header line `name` (lower case) in `head`; false when there is none.
bool headerValue(const std::string& head, const std::string& name, std::string& value) {
  std::string h = lower(head);
  std::size_t pos = h.find("\r\n" + name + ":");
  if (pos == std::string::npos) return false;
  pos += 3 + name.size();
  std::size_t end = h.find("\r\n", pos);
  value = head.substr(pos, end - pos);
  auto b = value.find_first_not_of(" \t");
  auto e = value.find_last_not_of(" \t");
  value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  return true;
}

}  // namespace

RawConn::RawConn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

RawConn::~RawConn() { close(); }

RawConn::RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

bool RawConn::send(std::string_view bytes, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(end)) != 1) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return fd_ >= 0;
}

bool RawConn::readMore(std::string& out, Clock::time_point end) {
  char buf[65536];
  for (;;) {
    if (fd_ < 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(end)) != 1) return false;
  }
}

bool RawConn::readExactly(std::size_t n, std::string& out, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::size_t want = out.size() + n;
  while (out.size() < want) {
    if (!readMore(out, end)) return false;
  }
  return true;
}

bool RawConn::readUntil(const std::string& needle, std::string& out, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::size_t from = 0;
  while (out.find(needle, from) == std::string::npos) {
    from = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    if (!readMore(out, end)) return false;
  }
  return true;
}

void RawConn::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawConn::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::string requestText(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extraHeaders) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: stress.test\r\n" + extraHeaders;
  if (!body.empty() || method == "PUT" || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

Answer exchange(RawConn& conn, const std::string& request, std::chrono::milliseconds limit, bool headOnly) {
  Answer a;
  auto end = Clock::now() + limit;
  auto left = [&] { return std::chrono::milliseconds(msLeft(end)); };
  if (!conn.send(request, left())) {
    a.problem = "the request could not be sent";
    return a;
  }
  std::string buf;
  if (!conn.readUntil("\r\n\r\n", buf, left())) {
    a.problem = "the answer head did not arrive whole (" + std::to_string(buf.size()) + " bytes: " + buf.substr(0, 200) + ")";
    return a;
  }
  std::size_t headEnd = buf.find("\r\n\r\n") + 4;
  a.head = buf.substr(0, headEnd);
  std::string rest = buf.substr(headEnd);
  if (a.head.rfind("HTTP/1.", 0) != 0 || a.head.size() < 12) {
    a.problem = "not an answer head: " + a.head.substr(0, 200);
    return a;
  }
  a.status = std::atoi(a.head.c_str() + 9);
  std::string connection, length, coding;
  bool closeWanted = headerValue(a.head, "connection", connection) && lower(connection) == "close";
  if (headOnly || a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) {
    a.whole = rest.empty();
    a.mayReuse = !closeWanted && a.whole;
    if (!a.whole) a.problem = "bytes after a bodiless answer";
    return a;
  }
  if (headerValue(a.head, "transfer-encoding", coding) && lower(coding) == "chunked") {
    std::string body;
    for (;;) {
      if (!conn.readUntil("\r\n", rest, left())) {
        a.problem = "chunk size line cut off after " + std::to_string(body.size()) + " body bytes";
        return a;
      }
      std::size_t eol = rest.find("\r\n");
      std::size_t size = std::strtoull(rest.substr(0, eol).c_str(), nullptr, 16);
      rest.erase(0, eol + 2);
      if (size == 0) {
        if (!conn.readUntil("\r\n", rest, left())) {  // no trailers expected: the empty line
          a.problem = "chunked body end cut off";
          return a;
        }
        rest.erase(0, rest.find("\r\n") + 2);
        break;
      }
      if (rest.size() < size + 2 && !conn.readExactly(size + 2 - rest.size(), rest, left())) {
        a.problem = "chunk cut off after " + std::to_string(body.size() + rest.size()) + " body bytes";
        return a;
      }
      body.append(rest, 0, size);
      rest.erase(0, size + 2);
    }
    a.body = std::move(body);
    a.whole = rest.empty();
    a.mayReuse = !closeWanted && a.whole;
    if (!rest.empty()) a.problem = "bytes after the chunked body";
    return a;
  }
  if (headerValue(a.head, "content-length", length)) {
    std::size_t n = std::strtoull(length.c_str(), nullptr, 10);
    if (rest.size() < n && !conn.readExactly(n - rest.size(), rest, left())) {
      a.problem = "body cut off at " + std::to_string(rest.size()) + " of " + std::to_string(n) + " bytes";
      a.body = std::move(rest);
      return a;
    }
    a.whole = rest.size() == n;
    if (!a.whole) a.problem = "more bytes than Content-Length";
    a.body = std::move(rest);
    a.mayReuse = !closeWanted && a.whole;
    return a;
  }
  // Framed by the end of the connection.
  while (conn.readExactly(1 << 20, rest, left())) {
  }
  a.body = std::move(rest);
  a.whole = true;
  return a;
}

int runVanishingClients(const VanishPlan& plan, Clock::time_point until, const std::atomic<bool>& stop) {
  const std::string uploadHead = "PUT " + plan.uploadPath +
                                 " HTTP/1.1\r\nHost: stress.test\r\nContent-Length: 65536\r\n\r\n";
  const std::string postHead = "POST " + plan.postPath +
                               " HTTP/1.1\r\nHost: stress.test\r\nContent-Length: 65536\r\n\r\n";
  const std::string halfBody(32768, 'v');
  const std::string smallGet = requestText("GET", plan.smallPath);
  const std::string largeGet = requestText("GET", plan.largePath);
  int n = 0;
  for (; n < plan.maxClients && !stop && Clock::now() < until; ++n) {
    RawConn c(plan.port);
    if (!c.connected()) continue;
    const int way = n % 8;
    const bool rst = (n / 8) % 2 == 1;
    std::string got;
    switch (way) {
      case 0:  // half a head
        c.send(std::string_view(smallGet).substr(0, smallGet.size() / 2));
        break;
      case 1:  // a whole head, then half of the upload
        c.send(uploadHead);
        c.send(halfBody);
        break;
      case 2:
        c.send(postHead);
        c.send(halfBody);
        break;
      case 3:  // the head of a large answer, then gone
        c.send(largeGet);
        c.readUntil("\r\n\r\n", got, std::chrono::seconds(5));
        break;
      case 4:  // half of a large answer
        c.send(largeGet);
        c.readExactly(plan.largeSize / 2, got, std::chrono::seconds(5));
        break;
      case 5:  // gone before the answer could come
        c.send(largeGet);
        break;
      case 6:  // one whole exchange, then half of the next head
      {
        (void)exchange(c, smallGet, std::chrono::seconds(5));
        c.send(std::string_view(smallGet).substr(0, 7));
        break;
      }
      case 7:  // a request without a byte of it: connect and leave
        break;
    }
    if (rst) {
      c.reset();
    } else {
      c.close();
    }
  }
  return n;
}

}  // namespace quorvia::test
