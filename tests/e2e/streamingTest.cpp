// The built binary in front of a WebSocket echo server and a server-sent events source, with a
// real WebSocket client and curl: what a new user would try with streams and tunnels.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPython = "/usr/bin/python3";

std::string helper(const std::string& name) {
  return std::string(QUORVIA_SOURCE_DIR) + "/tests/e2e/" + name;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One upstream server started from a helper script, and the binary aimed at it.
class Streaming : public ::testing::Test {
 protected:
  void startUpstream(const std::vector<std::string>& args) {
    upstreamPort_ = freePort();
    std::vector<std::string> argv{kPython};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : argv) {
      if (a == "PORT") a = std::to_string(upstreamPort_);
    }
    upstream_ = std::make_unique<Process>(argv, dir_.path());
    ASSERT_TRUE(upstream_->waitForOutput("listening", 10s)) << upstream_->err();
    ASSERT_TRUE(waitForPort(upstreamPort_, 10s));

    proxyPort_ = freePort();
    dir_.write("run/config/application.properties",
               "proxyPort=" + std::to_string(proxyPort_) + "\nserverUrl=http://127.0.0.1:" +
                   std::to_string(upstreamPort_) + "\n");
    proxy_ = std::make_unique<Process>(std::vector<std::string>{QUORVIA_BINARY}, dir_.path() / "run");
    ASSERT_TRUE(waitForPort(proxyPort_, 10s)) << proxy_->out() << proxy_->err();
  }

  std::string proxyUrl(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(proxyPort_) + path;
  }

  TempDir dir_;
  int upstreamPort_ = 0;
  int proxyPort_ = 0;
  std::unique_ptr<Process> upstream_;
  std::unique_ptr<Process> proxy_;
};

TEST_F(Streaming, WebSocketTextAndBinaryFramesBothWays) {
  int status = 0;
  runShell(kPython + " -c 'import websockets' 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "python3-websockets is not installed";
  startUpstream({helper("wsPeer.py"), "server", "PORT"});

  std::string out = runShell("timeout 60 " + kPython + " " + helper("wsPeer.py") + " client " +
                                 proxyUrl("ws", "/echo?room=1") + " 2>&1",
                             &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "ok greeting text\n"
            "ok greeting binary\n"
            "ok text echo\n"
            "ok binary echo\n"
            "ok large binary echo\n"
            "ok large text echo\n");
  EXPECT_EQ(proxy_->out().find("http: proxy error"), std::string::npos) << proxy_->out();
}

TEST_F(Streaming, EachServerSentEventArrivesBeforeTheNextIsSent) {
  const std::string curl = trimmed(runShell("command -v curl"));
  ASSERT_FALSE(curl.empty()) << "curl is not installed";
  startUpstream({helper("sseServer.py"), "PORT", dir_.path().string()});

  // Chunked, and with a length: both are streams to the proxy.
  for (const std::string path : {"/events", "/events-length"}) {
    SCOPED_TRACE(path);
    for (int n = 1; n <= 3; ++n) fs::remove(dir_.path() / ("ack-" + std::to_string(n)));
    Process client({curl, "-sN", "-m", "30", proxyUrl("http", path)}, dir_.path());
    for (int n = 1; n <= 3; ++n) {
      // The server sends event n+1 only after this client has shown event n.
      ASSERT_TRUE(client.waitForOutput("data: event " + std::to_string(n) + "\n\n", 10s))
          << "event " << n << " held back; so far: " << client.out();
      std::ofstream(dir_.path() / ("ack-" + std::to_string(n))) << "seen\n";
    }
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_EQ(client.out(),
              "id: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\nid: 3\ndata: event 3\n\n");
  }
  EXPECT_EQ(proxy_->out().find("http: proxy error"), std::string::npos) << proxy_->out();
  EXPECT_EQ(proxy_->out().find("read error"), std::string::npos) << proxy_->out();
}

}  // namespace
}  // namespace quorvia::test
