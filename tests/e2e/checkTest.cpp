// "--check" with the network: the built binary opens the way to real peers on loopback, an
// nginx origin (http, and https with a certificate made for the test), tinyproxy (with Basic
// credentials, so that a tunnel without them is refused) and microsocks, and to ports where
// nothing listens. Each case: the hop that passed or failed, with the log's error text, and
// the exit status.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"})
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  return "";
}

// The peers every case shares.
class Peers {
 public:
  Peers() {
    const std::string nginx = findTool("nginx");
    const std::string tinyproxy = findTool("tinyproxy");
    const std::string microsocks = findTool("microsocks");
    if (!certs_.ok() || nginx.empty() || tinyproxy.empty() || microsocks.empty()) {
      problem_ = "needs openssl, nginx, tinyproxy and microsocks (apt-get install nginx-light tinyproxy microsocks)";
      return;
    }
    const std::string d = dir_.path().string();
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "www");
    dir_.write("nginx.conf", staticNginxConf(d, http, https, certs_.file("srv.pem"), certs_.file("srv.key")));
    dir_.write("tinyproxy.conf", "Port " + std::to_string(tinyproxyPort) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                     "BasicAuth alice s3cret\n");
    procs_.push_back(std::make_unique<Process>(std::vector<std::string>{nginx, "-c", d + "/nginx.conf", "-p", d}, dir_.path()));
    procs_.push_back(std::make_unique<Process>(std::vector<std::string>{tinyproxy, "-d", "-c", d + "/tinyproxy.conf"}, dir_.path()));
    procs_.push_back(std::make_unique<Process>(
        std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, dir_.path()));
    for (int port : {http, https, tinyproxyPort, socksPort})
      if (!waitForPort(port, 10s)) problem_ = "a peer did not start on port " + std::to_string(port);
  }

  const std::string& problem() const { return problem_; }
  std::string caFile() const { return certs_.file("ca.pem"); }

  const int http = freePort();
  const int https = freePort();
  const int tinyproxyPort = freePort();
  const int socksPort = freePort();
  const int closed = freePort();  // nothing listens there

 private:
  TestCertificates certs_;
  TempDir dir_;
  std::vector<std::unique_ptr<Process>> procs_;
  std::string problem_;
};

class OnlineCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!peers_->problem().empty()) GTEST_SKIP() << peers_->problem();
  }

  struct Case {
    std::string serverUrl;
    std::string httpProxyUrl;
    int status;
    std::vector<std::string> lines;  // lines of standard output, each whole
    bool trustTestCa = true;
  };

  // Runs the check with these settings and expects each line and the exit status.
  void expect(const Case& c) {
    SCOPED_TRACE(c.serverUrl + " through " + (c.httpProxyUrl.empty() ? "nothing" : c.httpProxyUrl));
    TempDir dir;
    dir.write("config/application.properties",
              "proxyPort=" + std::to_string(freePort()) + "\nserverUrl=" + c.serverUrl + "\nhttpProxyUrl=" + c.httpProxyUrl + "\n");
    // The test process trusts the test CA through SSL_CERT_FILE, and the check inherits it;
    // without it the check stands for a machine that does not know the CA.
    if (!c.trustTestCa) ::unsetenv("SSL_CERT_FILE");
    Process proc({QUORVIA_BINARY, "--check"}, dir.path());
    ::setenv("SSL_CERT_FILE", peers_->caFile().c_str(), 1);
    ASSERT_EQ(proc.wait(60s), c.status) << proc.out() << proc.err();
    const std::string out = "\n" + proc.out();
    for (const auto& line : c.lines) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << "missing: " << line << "\n" << out;
    EXPECT_FALSE(fs::exists(dir.path() / "log"));
  }

  static std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

  static Peers* peers_;
};

Peers* OnlineCheck::peers_ = nullptr;

TEST_F(OnlineCheck, Direct) {
  const auto& p = *peers_;
  expect({"http://" + at(p.http), "", 0, {"ok: connected to the server " + at(p.http) + " (" + at(p.http) + ")", "result: the proxy would serve"}});
  expect({"https://" + at(p.https), "", 0, {"ok: TLS with the server " + at(p.https) + ", certificate valid for 127.0.0.1"}});
  expect({"http://" + at(p.closed), "", 1,
          {"problem: the server " + at(p.closed) + ": dial tcp " + at(p.closed) + ": connect: connection refused",
           "  the log would show: http: proxy error: dial tcp " + at(p.closed) + ": connect: connection refused"}});
  Case untrusted{"https://" + at(p.https), "", 1, {}, false};
  untrusted.lines = {"  a private CA is trusted through SSL_CERT_FILE (a PEM file) or SSL_CERT_DIR (a hashed folder) in the proxy's environment"};
  expect(untrusted);
}

TEST_F(OnlineCheck, ThroughAnHttpProxy) {
  const auto& p = *peers_;
  const std::string proxy = "the upstream proxy " + at(p.tinyproxyPort);
  expect({"https://" + at(p.https), "http://alice:s3cret@" + at(p.tinyproxyPort), 0,
          {"ok: connected to " + proxy + " (" + at(p.tinyproxyPort) + ")", "ok: " + proxy + " opened a tunnel to the server " + at(p.https),
           "ok: TLS with the server " + at(p.https) + " through the upstream proxy, certificate valid for 127.0.0.1"}});
  // Without the credentials the proxy refuses the tunnel, and says so in its status line.
  expect({"https://" + at(p.https), "http://" + at(p.tinyproxyPort), 1,
          {"problem: " + proxy + " answered CONNECT " + at(p.https) + ": Proxy Authentication Required",
           "  the log would show: http: proxy error: Proxy Authentication Required"}});
  // An http server is reached by the proxy itself, per request: only the proxy is tried.
  expect({"http://" + at(p.http), "http://alice:s3cret@" + at(p.tinyproxyPort), 0,
          {"ok: " + proxy + " takes requests for http servers; it reaches the server itself, per request, which is not tried here"}});
  // An HTTP proxy that is not there, and one that is a SOCKS5 proxy.
  expect({"https://" + at(p.https), "http://" + at(p.closed), 1,
          {"problem: the upstream proxy " + at(p.closed) + ": proxyconnect tcp: dial tcp " + at(p.closed) + ": connect: connection refused"}});
  expect({"https://" + at(p.https), "http://" + at(p.socksPort), 1,
          {"problem: the upstream proxy " + at(p.socksPort) + " closed the connection during CONNECT " + at(p.https) + ": unexpected EOF",
           "  it gave no HTTP answer: is it an HTTP proxy? A SOCKS5 proxy is written socks5://"}});
  // TLS with a peer that answers in plain HTTP.
  expect({"https://" + at(p.https), "https://" + at(p.http), 1,
          {"problem: TLS with the upstream proxy " + at(p.http) + ": proxyconnect tcp: tls: wrong version number (SSL routines)",
           "  the peer does not speak TLS there: a proxy over plain TCP is written http://"}});
}

TEST_F(OnlineCheck, ThroughASocks5Proxy) {
  const auto& p = *peers_;
  const std::string proxy = "the upstream proxy " + at(p.socksPort);
  expect({"https://" + at(p.https), "socks5://" + at(p.socksPort), 0,
          {"ok: " + proxy + " connected to the server " + at(p.https),
           "ok: TLS with the server " + at(p.https) + " through the upstream proxy, certificate valid for 127.0.0.1"}});
  // The proxy is there but the server is not: the proxy's own answer names the hop.
  expect({"http://" + at(p.closed), "socks5://" + at(p.socksPort), 1,
          {"problem: " + proxy + " (SOCKS5 connect to " + at(p.closed) + "): socks connect tcp " + at(p.socksPort) + "->" +
           at(p.closed) + ": unknown error connection refused"}});
}

}  // namespace
}  // namespace quorvia::test
