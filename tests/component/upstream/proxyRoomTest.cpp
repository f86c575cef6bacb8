// What the transport does with a dialer that reaches the server through an HTTP proxy: the
// pool key, the request form and the proxy header. Opening the proxied path itself belongs
// to the proxy dialer.
#include <gtest/gtest.h>

#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

// Connects every request to one scripted "proxy" and says that requests go in absolute form.
class ProxyFormDialer : public Dialer {
 public:
  explicit ProxyFormDialer(int port) : port_(port) {}
  asio::awaitable<Result<DialedConn>> dial(const ConnectMethod& cm, Strand strand,
                                           std::shared_ptr<CancelSignal> cancel) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(cm.key());
    }
    DirectDialer direct(DialLimits{}, nullptr);
    auto sock = co_await direct.dialTcp("127.0.0.1", std::to_string(port_), strand, cancel);
    if (!sock.ok()) co_return sock.error();
    DialedConn d;
    d.stream = std::make_shared<TcpStream>(std::move(sock.value().socket), strand, sock.value().remote);
    d.proxyForm = true;
    d.proxyAuthorization = "Basic dXNlcjpwYXNz";
    co_return d;
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  int port_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(UpstreamProxyRoom, HttpTargetsShareTheProxyConnectionInAbsoluteForm) {
  IoRunner io;
  Noted<std::string> heads;
  ScriptedServer proxy([&](int fd, int) {
    for (;;) {
      auto head = readHead(fd);
      if (head.empty()) return;
      heads.set(heads.get() + head);
      sendText(fd, okAnswer("via proxy"));
    }
  });
  auto dialer = std::make_shared<ProxyFormDialer>(proxy.port());
  TransportOptions opt;
  opt.dialer = dialer;
  opt.proxy = [](const OutgoingRequest&) -> std::optional<std::string> { return "http://proxy.test:3128"; };
  Transport t(quickLimits(), opt);
  for (const char* url : {"http://one.test/a?x=1", "http://two.test:8080/b"}) {
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", url))).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "via proxy");
  }
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_EQ(dialer->seen(), std::vector<std::string>{"http://proxy.test:3128|http||-"});
  const auto h = heads.get();
  EXPECT_NE(h.find("GET http://one.test/a?x=1 HTTP/1.1\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("GET http://two.test:8080/b HTTP/1.1\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << h;
}

}  // namespace
}  // namespace quorvia::test
