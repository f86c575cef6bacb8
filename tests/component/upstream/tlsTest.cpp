// TLS towards the upstream server, against a TLS server in the test with certificates made
// by the openssl command and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>

#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "support/testSupport.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

using asio::ip::tcp;

// Serves one keep-alive answer per request over TLS; records the name each client indicated.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The thread starts last, once
  // the socket listens, so a client may connect as soon as the constructor returns.
  explicit TlsServer(const TestCertificates& certs) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(certs.file("srv.pem"));
    ctx_.use_private_key_file(certs.file("srv.key"), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { loop(); });
  }
  // The accept thread is joined first because it is the one that appends to conns_; after that the
  // vector can be walked without a lock. A serve() thread may block until its client closes, so
  // the tests declare the server before the IoRunner and the Transport, which are then destroyed
  // first.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  void loop() {
    while (!stop_) {
      std::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      // The acceptor is non-blocking, so with no client waiting accept() fails at once. The short
      // sleep avoids spinning and brings the loop back to check stop_ about every 10 ms.
      if (ec) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // serve() handshakes, reads and writes synchronously on a thread of its own, which needs a
      // blocking socket.
      s.non_blocking(false);
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    std::error_code ec;
    asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
    tls.handshake(asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate ends here, before a name is recorded or an answer
    // sent.
    if (ec) return;
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      // Connections are served on separate threads, hence the lock. The name goes in before the
      // answer is written, so a test that has its answer also finds the name.
      std::lock_guard lk(mu_);
      names_.push_back(sni ? sni : "<none>");
    }
    asio::streambuf buf;
    asio::read_until(tls, buf, "\r\n\r\n", ec);
    if (ec) return;
    asio::write(tls, asio::buffer(okAnswer("secure")), ec);
    // The next read ends when the client closes.
    asio::read_until(tls, buf, "\r\n\r\n\r\n", ec);
  }

  asio::io_context ioc_;
  asio::ssl::context ctx_;
  // Built from ioc_, so it must stay declared after it.
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

class UpstreamTls : public ::testing::Test {
 protected:
  TestCertificates certs;
};

// Each fetch is waited for before the next starts, which fixes the order of the recorded names.
TEST_F(UpstreamTls, VerifiedServerByNameAndByAddress) {
  ASSERT_TRUE(certs.ok());
  TlsServer server(certs);
  IoRunner io;
  TransportOptions opt;
  opt.resolve = loopbackResolve();
  Transport t(quickLimits(), opt);
  const auto port = std::to_string(server.port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", "https://" + host + ":" + port + "/"))).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, "secure");
  }
  // A name is indicated; an address literal is not.
  EXPECT_EQ(server.names(), (std::vector<std::string>{"localhost", "<none>"}));
}

TEST_F(UpstreamTls, CertificateForAnotherNameFailsVerification) {
  ASSERT_TRUE(certs.ok());
  TlsServer server(certs);
  IoRunner io;
  TransportOptions opt;
  // Sends example.test to the local server too, so the connection gets as far as the certificate
  // check.
  opt.resolve = loopbackResolve();
  Transport t(quickLimits(), opt);
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest(
                                 "GET", "https://example.test:" + std::to_string(server.port()) + "/"))).get();
  EXPECT_EQ(o.error, "tls: failed to verify certificate: x509: certificate is valid for localhost, not example.test");
}

// Uses localhost, a name the certificate is valid for, so the missing trust is what makes
// verification fail.
TEST_F(UpstreamTls, UntrustedIssuerFailsVerification) {
  ASSERT_TRUE(certs.ok());
  TlsServer server(certs);
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  IoRunner io;
  TransportOptions opt;
  opt.resolve = loopbackResolve();
  Transport t(quickLimits(), opt);
  ::unsetenv("SSL_CERT_DIR");
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest(
                                 "GET", "https://localhost:" + std::to_string(server.port()) + "/"))).get();
  EXPECT_EQ(o.error, "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

}  // namespace
}  // namespace quorvia::test
