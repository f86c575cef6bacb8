// The built binary in front of a real web server (nginx serving files, with WebDAV PUT for
// uploads and gzip on), curl as the client: what a new user would try first.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v nginx || test -x /usr/sbin/nginx && echo /usr/sbin/nginx").empty())
      GTEST_SKIP() << "nginx is not installed";
    nginxBin_ = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    nginxPort_ = freePort();
    proxyPort_ = freePort();
    dir_.write("www/small.txt", "hello from nginx\n");
    text_ = std::string(200000, 'x') + "end of text\n";
    dir_.write("www/text.txt", text_);
    big_ = randomBytes(8 << 20);
    dir_.write("www/big.bin", big_);
    fs::create_directories(dir_.path() / "tmp");
    // nginx workers drop to an unprivileged user: let them write uploads and read files.
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_.path() / "www", fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_.path() / "tmp", fs::perms::all, fs::perm_options::add);
    for (auto& f : fs::directory_iterator(dir_.path() / "www"))
      fs::permissions(f.path(), fs::perms::others_read, fs::perm_options::add);
    std::string d = dir_.path().string();
    dir_.write("nginx.conf",
               "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                   " client_body_temp_path " + d + "/tmp;\n proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " + d +
                   "/tmp;\n uwsgi_temp_path " + d + "/tmp;\n scgi_temp_path " + d +
                   "/tmp;\n client_max_body_size 64m;\n gzip on;\n gzip_min_length 1;\n gzip_types text/plain;\n"
                   " gzip_proxied any;\n server {\n  listen 127.0.0.1:" + std::to_string(nginxPort_) +
                   ";\n  root " + d + "/www;\n  dav_methods PUT;\n  create_full_put_path on;\n }\n}\n");
    nginx_ = std::make_unique<Process>(std::vector<std::string>{nginxBin_, "-c", d + "/nginx.conf", "-p", d},
                                       dir_.path());
    ASSERT_TRUE(waitForPort(nginxPort_, 10s)) << dir_.read("nginx-error.log");

    dir_.write("run/config/application.properties",
               "proxyPort=" + std::to_string(proxyPort_) + "\nserverUrl=http://127.0.0.1:" +
                   std::to_string(nginxPort_) + "\n");
    proxy_ = std::make_unique<Process>(std::vector<std::string>{QUORVIA_BINARY}, dir_.path() / "run");
    ASSERT_TRUE(waitForPort(proxyPort_, 10s)) << proxy_->out() << proxy_->err();
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(proxyPort_) + path; }
  std::string file(const std::string& rel) { return (dir_.path() / rel).string(); }

  // curl's status code; the body goes to `out` (a path under the temp folder).
  std::string curl(const std::string& args) {
    return runShell("curl -s -m 30 -w '%{http_code}' " + args + " 2>&1");
  }

  TempDir dir_;
  std::string nginxBin_;
  int nginxPort_ = 0;
  int proxyPort_ = 0;
  std::string text_;
  std::string big_;
  std::unique_ptr<Process> nginx_;
  std::unique_ptr<Process> proxy_;
};

TEST_F(BehindNginx, GetSmallAndLargeFilesByteExact) {
  EXPECT_EQ(curl("-o " + file("small.out") + " " + url("/small.txt")), "200");
  EXPECT_EQ(dir_.read("small.out"), "hello from nginx\n");
  EXPECT_EQ(curl("-o " + file("big.out") + " " + url("/big.bin")), "200");
  EXPECT_TRUE(dir_.read("big.out") == big_) << "large download differs";
  EXPECT_EQ(curl("-o /dev/null " + url("/missing")), "404");
}

TEST_F(BehindNginx, UploadThenDownloadTheSameBytes) {
  std::string upload = randomBytes(3 << 20);
  dir_.write("upload.bin", upload);
  std::string code = curl("-o /dev/null -T " + file("upload.bin") + " " + url("/up/one.bin"));
  EXPECT_TRUE(code == "201" || code == "204") << code;
  EXPECT_EQ(curl("-o " + file("back.bin") + " " + url("/up/one.bin")), "200");
  EXPECT_TRUE(dir_.read("back.bin") == upload) << "uploaded bytes differ";

  // A chunked upload (length unknown to the proxy) arrives whole as well.
  std::string code2 = curl("-o /dev/null -H 'Transfer-Encoding: chunked' -T " + file("upload.bin") + " " + url("/up/two.bin"));
  EXPECT_TRUE(code2 == "201" || code2 == "204") << code2;
  EXPECT_TRUE(dir_.read("www/up/two.bin") == upload);
}

TEST_F(BehindNginx, GzipUndoneForPlainClientsAndPassedThroughForOthers) {
  // No Accept-Encoding from the client: the proxy asks for gzip itself and hands back plain text.
  std::string headers = runShell("curl -s -m 30 -D - -o " + file("plain.out") + " " + url("/text.txt"));
  EXPECT_EQ(dir_.read("plain.out"), text_);
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;

  // A client that asks for gzip gets exactly what the server sent, still compressed.
  std::string headers2 = runShell("curl -s -m 30 -D - -H 'Accept-Encoding: gzip' -o " + file("gz.out") + " " + url("/text.txt"));
  EXPECT_NE(headers2.find("Content-Encoding: gzip"), std::string::npos) << headers2;
  std::string gz = dir_.read("gz.out");
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_LT(gz.size(), text_.size());
}

TEST_F(BehindNginx, KeepAliveHttp10AndHeadThroughTheProxy) {
  // Two URLs in one curl call share one client connection.
  std::string v = runShell("curl -sv -m 30 -o /dev/null -o /dev/null " + url("/small.txt") + " " + url("/small.txt") + " 2>&1");
  EXPECT_NE(v.find("Re-using existing connection"), std::string::npos) << v;
  // An HTTP/1.0 client gets an HTTP/1.0 answer and the whole body.
  std::string v10 = runShell("curl -s0 -m 30 -D - -o " + file("v10.out") + " " + url("/small.txt"));
  EXPECT_EQ(v10.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << v10;
  EXPECT_EQ(dir_.read("v10.out"), "hello from nginx\n");
  std::string head = runShell("curl -sI -m 30 " + url("/big.bin"));
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big_.size())), std::string::npos) << head;
}

TEST_F(BehindNginx, UnreachableUpstreamGives502AndALogLine) {
  nginx_.reset();  // killed: the port refuses connections now
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(curl("-o /dev/null " + url("/small.txt")), "502");
  EXPECT_TRUE(proxy_->waitForOutput("http: proxy error: dial tcp 127.0.0.1:" + std::to_string(nginxPort_) +
                                        ": connect: connection refused",
                                    5s))
      << proxy_->out();
}

}  // namespace
}  // namespace quorvia::test
