#include "stressClients.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quorvia::test {

using Clock = std::chrono::steady_clock;

namespace {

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

std::string requestText(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extraHeaders) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: stress.test\r\n" + extraHeaders;
  if (!body.empty() || method == "PUT" || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

Answer exchange(RawClient& conn, const std::string& request, std::chrono::milliseconds limit, bool headOnly) {
  Answer a;
  auto end = Clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  };
  if (!conn.send(request, left())) {
    a.problem = "the request could not be sent";
    return a;
  }
  std::string head = conn.readUntil("\r\n\r\n", left());
  if (!head.ends_with("\r\n\r\n")) {
    a.problem = "the answer head did not arrive whole (" + std::to_string(head.size()) + " bytes: " + head.substr(0, 200) + ")";
    return a;
  }
  a.head = std::move(head);
  if (a.head.rfind("HTTP/1.", 0) != 0 || a.head.size() < 12) {
    a.problem = "not an answer head: " + a.head.substr(0, 200);
    return a;
  }
  a.status = std::atoi(a.head.c_str() + 9);
  std::string connection, length, coding;
  bool closeWanted = headerValue(a.head, "connection", connection) && lower(connection) == "close";
  if (headOnly || a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) {
    a.whole = conn.pending() == 0;
    a.mayReuse = !closeWanted && a.whole;
    if (!a.whole) a.problem = "bytes after a bodiless answer";
    return a;
  }
  if (headerValue(a.head, "transfer-encoding", coding) && lower(coding) == "chunked") {
    std::string body;
    for (;;) {
      const std::string line = conn.readUntil("\r\n", left());
      if (!line.ends_with("\r\n")) {
        a.problem = "chunk size line cut off after " + std::to_string(body.size()) + " body bytes";
        return a;
      }
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        if (!conn.readUntil("\r\n", left()).ends_with("\r\n")) {  // no trailers expected: the empty line
          a.problem = "chunked body end cut off";
          return a;
        }
        break;
      }
      const std::string chunk = conn.readBytes(size + 2, left());
      if (chunk.size() < size + 2) {
        a.problem = "chunk cut off after " + std::to_string(body.size() + chunk.size()) + " body bytes";
        return a;
      }
      body.append(chunk, 0, size);
    }
    a.body = std::move(body);
    a.whole = conn.pending() == 0;
    a.mayReuse = !closeWanted && a.whole;
    if (!a.whole) a.problem = "bytes after the chunked body";
    return a;
  }
  if (headerValue(a.head, "content-length", length)) {
    std::size_t n = std::strtoull(length.c_str(), nullptr, 10);
    a.body = conn.readBytes(n, left());
    if (a.body.size() < n) {
      a.problem = "body cut off at " + std::to_string(a.body.size()) + " of " + std::to_string(n) + " bytes";
      return a;
    }
    a.whole = conn.pending() == 0;
    if (!a.whole) a.problem = "more bytes than Content-Length";
    a.mayReuse = !closeWanted && a.whole;
    return a;
  }
  // Framed by the end of the connection.
  a.body = conn.readAll(left());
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
    RawClient c(plan.port);
    if (!c.connected()) continue;
    const int way = n % 8;
    const bool rst = (n / 8) % 2 == 1;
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
        (void)c.readUntil("\r\n\r\n", std::chrono::seconds(5));
        break;
      case 4:  // half of a large answer
        c.send(largeGet);
        (void)c.readBytes(plan.largeSize / 2, std::chrono::seconds(5));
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
