// The built binary reaching its upstream server through real proxies started on loopback:
// tinyproxy as an HTTP proxy (absolute form for http, CONNECT for https), with and without
// Basic credentials; microsocks as a SOCKS5 proxy, with and without a user name and password;
// stunnel in front of tinyproxy as an HTTPS proxy. Each with an http and an https upstream
// server (nginx, the https one with a certificate made for the test and trusted through
// SSL_CERT_FILE), curl as the client.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string findTool(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
      if (fs::exists(std::string(dir) + n)) return std::string(dir) + n;
    }
  }
  return "";
}

// What every test shares: the certificates and the two upstream servers.
class Upstreams {
 public:
  Upstreams() {
    if (!certs_.ok()) {
      problem_ = "the openssl command could not make certificates";
      return;
    }
    const std::string nginx = findTool({"nginx"});
    if (nginx.empty()) {
      problem_ = "nginx is not installed";
      return;
    }
    httpPort_ = freePort();
    httpsPort_ = freePort();
    const std::string d = dir_.path().string();
    dir_.write("www/hello.txt", "hello through the proxy\n");
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_.path() / "www", fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_.path() / "www/hello.txt", fs::perms::others_read, fs::perm_options::add);
    dir_.write("nginx.conf", staticNginxConf(d, httpPort_, httpsPort_, certs_.file("srv.pem"), certs_.file("srv.key")));
    fs::create_directories(dir_.path() / "tmp");
    nginx_ = std::make_unique<Process>(std::vector<std::string>{nginx, "-c", d + "/nginx.conf", "-p", d}, dir_.path());
    if (!waitForPort(httpPort_, 10s) || !waitForPort(httpsPort_, 10s)) {
      problem_ = "nginx did not start: " + dir_.read("nginx-error.log");
    }
  }

  const std::string& problem() const { return problem_; }
  std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  // By address: the certificate is made for it too, and the proxies need no name lookup.
  std::string httpsUrl() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  const TestCertificates& certs() const { return certs_; }

 private:
  TestCertificates certs_;
  TempDir dir_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<Process> nginx_;
  std::string problem_;
};

// The binary in a working directory of its own, for one upstream server and one proxy.
class Binary {
 public:
  Binary(const std::string& serverUrl, const std::string& httpProxyUrl, const TestCertificates& certs)
      : port_(freePort()), host_(serverUrl.substr(serverUrl.find("://") + 3)) {
    dir_.write("config/application.properties", "proxyPort=" + std::to_string(port_) +
                                                    "\nserverUrl=" + serverUrl + "\nhttpProxyUrl=" + httpProxyUrl + "\n");
    proc_ = std::make_unique<Process>(std::vector<std::string>{QUORVIA_BINARY}, dir_.path(),
                                      std::vector<std::string>{"SSL_CERT_FILE=" + certs.file("ca.pem")});
    started_ = waitForPort(port_, 10s);
  }
  bool started() const { return started_; }
  // The body and curl's status code, "BODY CODE". The client names the upstream server in its
  // Host header: the binary passes the client's Host on, and an HTTP proxy is asked for the
  // host it names (with the binary's own address it would be asked for the binary again).
  std::string get(const std::string& path, const std::string& curlArgs = "") {
    return runShell("curl -s -m 20 -w ' %{http_code}' -H 'Host: " + host_ + "' " + curlArgs + " http://127.0.0.1:" +
                    std::to_string(port_) + path + " 2>&1");
  }
  Process& proc() { return *proc_; }

 private:
  int port_;
  std::string host_;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  bool started_ = false;
};

class ThroughProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstreams_ = new Upstreams(); }
  static void TearDownTestSuite() {
    delete upstreams_;
    upstreams_ = nullptr;
  }
  void SetUp() override {
    if (!upstreams_->problem().empty()) GTEST_SKIP() << upstreams_->problem();
  }

  Upstreams& up() { return *upstreams_; }

  // tinyproxy in the foreground, logging to its standard error; Basic credentials when given.
  std::unique_ptr<Process> startTinyproxy(int port, const std::string& credentials = "") {
    dir_.write("tinyproxy-" + std::to_string(port) + ".conf",
               "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
               "Allow 127.0.0.1\nLogLevel Connect\n" + (credentials.empty() ? "" : "BasicAuth " + credentials + "\n"));
    auto p = std::make_unique<Process>(
        std::vector<std::string>{tool("tinyproxy"), "-d", "-c", (dir_.path() / ("tinyproxy-" + std::to_string(port) + ".conf")).string()},
        dir_.path());
    return waitForPort(port, 10s) ? std::move(p) : nullptr;
  }

  // Polls the output of `p`, standard output and error, for `needle`.
  static bool logged(Process& p, const std::string& needle) {
    for (int i = 0; i < 100; ++i) {
      if (p.out().find(needle) != std::string::npos || p.err().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every (http, https) upstream through `proxyUrl` answers the file, and the proxy's log
  // shows that it carried the request.
  void expectBothTargets(const std::string& proxyUrl, Process& log, const std::string& httpEvidence,
                         const std::string& httpsEvidence) {
    for (const auto& [target, evidence] : {std::pair{up().httpUrl(), httpEvidence}, std::pair{up().httpsUrl(), httpsEvidence}}) {
      SCOPED_TRACE(target + " through " + proxyUrl);
      Binary bin(target, proxyUrl, up().certs());
      ASSERT_TRUE(bin.started()) << bin.proc().out();
      EXPECT_EQ(bin.get("/hello.txt"), "hello through the proxy\n 200") << bin.proc().out();
      EXPECT_TRUE(logged(log, evidence)) << log.out() << log.err();
    }
  }

  std::string tool(const char* name) {
    auto t = findTool({name});
    return t;
  }

  static Upstreams* upstreams_;
  TempDir dir_;
};

Upstreams* ThroughProxies::upstreams_ = nullptr;

TEST_F(ThroughProxies, TinyproxyWithAndWithoutCredentials) {
  if (tool("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  const std::string https = "CONNECT 127.0.0.1:" + std::to_string(up().httpsPort()) + " HTTP/1.1";
  const std::string http = "GET http://127.0.0.1:" + std::to_string(up().httpPort()) + "/hello.txt HTTP/1.1";
  {
    const int port = freePort();
    auto tp = startTinyproxy(port);
    ASSERT_TRUE(tp) << "tinyproxy did not start";
    expectBothTargets("http://127.0.0.1:" + std::to_string(port), *tp, http, https);
  }
  const int port = freePort();
  auto tp = startTinyproxy(port, "alice s3cret");
  ASSERT_TRUE(tp) << "tinyproxy did not start";
  expectBothTargets("http://alice:s3cr%65t@127.0.0.1:" + std::to_string(port), *tp, http, https);

  // The client's own Proxy-Authorization is not passed on: the proxy sees only the one made
  // from the URL, so wrong credentials of the client change nothing.
  {
    Binary bin(up().httpUrl(), "http://alice:s3cret@127.0.0.1:" + std::to_string(port), up().certs());
    ASSERT_TRUE(bin.started());
    EXPECT_EQ(bin.get("/hello.txt", "-H 'Proxy-Authorization: Basic bWFsbG9yeTp4'"), "hello through the proxy\n 200");
  }

  // Without the credentials the proxy refuses: its 407 is the answer for an http server, and
  // a failed tunnel (502) for an https server.
  Binary plain(up().httpUrl(), "http://127.0.0.1:" + std::to_string(port), up().certs());
  ASSERT_TRUE(plain.started());
  const std::string refused = plain.get("/hello.txt");
  EXPECT_TRUE(refused.ends_with(" 407")) << refused;
  Binary tunnel(up().httpsUrl(), "http://127.0.0.1:" + std::to_string(port), up().certs());
  ASSERT_TRUE(tunnel.started());
  EXPECT_EQ(tunnel.get("/hello.txt"), " 502");
  EXPECT_TRUE(tunnel.proc().waitForOutput("http: proxy error: Proxy Authentication Required\n", 5s))
      << tunnel.proc().out();
}

TEST_F(ThroughProxies, MicrosocksWithAndWithoutUserAndPassword) {
  const std::string ms = tool("microsocks");
  if (ms.empty()) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  const std::string http = "connected to 127.0.0.1:" + std::to_string(up().httpPort());
  const std::string https = "connected to 127.0.0.1:" + std::to_string(up().httpsPort());
  {
    const int port = freePort();
    Process socks({ms, "-i", "127.0.0.1", "-p", std::to_string(port)}, dir_.path());
    ASSERT_TRUE(waitForPort(port, 10s));
    expectBothTargets("socks5://127.0.0.1:" + std::to_string(port), socks, http, https);
  }
  const int port = freePort();
  Process socks({ms, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "p@ss"}, dir_.path());
  ASSERT_TRUE(waitForPort(port, 10s));
  expectBothTargets("socks5://bob:p%40ss@127.0.0.1:" + std::to_string(port), socks, http, https);

  Binary wrong(up().httpUrl(), "socks5://bob:nope@127.0.0.1:" + std::to_string(port), up().certs());
  ASSERT_TRUE(wrong.started());
  EXPECT_EQ(wrong.get("/hello.txt"), " 502");
  EXPECT_TRUE(wrong.proc().waitForOutput("http: proxy error: socks connect tcp 127.0.0.1:" + std::to_string(port) +
                                             "->127.0.0.1:" + std::to_string(up().httpPort()) +
                                             ": username/password authentication failed\n",
                                         5s))
      << wrong.proc().out();
}

TEST_F(ThroughProxies, StunnelInFrontOfTinyproxyAsAnHttpsProxy) {
  const std::string st = tool("stunnel4").empty() ? tool("stunnel") : tool("stunnel4");
  if (st.empty() || tool("tinyproxy").empty()) {
    GTEST_SKIP() << "stunnel4 or tinyproxy is not installed (apt-get install stunnel4 tinyproxy)";
  }
  const int tpPort = freePort();
  auto tp = startTinyproxy(tpPort);
  ASSERT_TRUE(tp) << "tinyproxy did not start";
  const int port = freePort();
  dir_.write("stunnel.conf", "foreground = yes\npid =\n[https-proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                 "\nconnect = 127.0.0.1:" + std::to_string(tpPort) + "\ncert = " +
                                 up().certs().file("srv.pem") + "\nkey = " + up().certs().file("srv.key") + "\n");
  Process tls({st, (dir_.path() / "stunnel.conf").string()}, dir_.path());
  ASSERT_TRUE(waitForPort(port, 10s)) << tls.out() << tls.err();
  // The proxy is named by a host its certificate is made for: TLS with it, then (for the https
  // server) TLS with the server inside the tunnel.
  expectBothTargets("https://localhost:" + std::to_string(port), *tp,
                    "GET http://127.0.0.1:" + std::to_string(up().httpPort()) + "/hello.txt HTTP/1.1",
                    "CONNECT 127.0.0.1:" + std::to_string(up().httpsPort()) + " HTTP/1.1");
}

}  // namespace
}  // namespace quorvia::test
