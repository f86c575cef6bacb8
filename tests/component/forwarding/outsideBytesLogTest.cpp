// Bytes that the upstream server or the client sent reach the log escaped and bounded, through
// every line that carries them: the proxy-error line and the body-copy read-error line, on
// the real listener, handler and transport with a scripted upstream server.

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "loopbackRig.h"
#include "support/escapedByte.h"
#include "support/testSupport.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::Proxy;
using test::ScriptedUpstream;
using test::escapedByte;

// Nothing a terminal or a line splitter could act on: printable ASCII only (the texts sent
// here are ASCII but for the byte under test).
bool printableAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Every control byte but LF (which ends the line it is in, so no line can carry it), DEL, and
// bytes that are not UTF-8, each in a field name where it makes the line malformed.
std::vector<unsigned char> hostileBytes() {
  std::vector<unsigned char> out;
  for (unsigned b = 0; b < 0x20; ++b) {
    if (b != '\n') out.push_back(static_cast<unsigned char>(b));
  }
  for (unsigned char b : {0x7F, 0x80, 0xC3, 0xFF}) out.push_back(b);
  return out;
}

std::string oneLogMessage(const test::LogCapture& log) {
  auto messages = log.messages();
  EXPECT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  return messages.empty() ? std::string() : messages[0];
}

TEST(OutsideBytesInTheLog, EachHostileByteIsEscapedOnEveryPath) {
  struct Path {
    const char* what;
    std::string (*answer)(const std::string& line);
    std::string linePrefix;
  };
  const Path paths[] = {
      {"answer head line, proxy-error line",
       [](const std::string& line) { return "HTTP/1.1 200 OK\r\n" + line + "\r\n\r\n"; },
       "http: proxy error: "},
      {"trailer line, body-copy read-error line",
       [](const std::string& line) {
         return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + line +
                "\r\n\r\n";
       },
       "forwarding: read error during body copy: "},
  };
  for (const auto& path : paths) {
    for (unsigned char b : hostileBytes()) {
      SCOPED_TRACE(std::string(path.what) + ", byte " + std::to_string(b));
      test::LogCapture log;
      const std::string line = std::string("X-E") + static_cast<char>(b) + "vil: v";
      ScriptedUpstream upstream(path.answer(line));
      Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
      auto c = proxy.connect();
      test::sendText(c.fd(), "GET / HTTP/1.1\r\nHost: front.example\r\nConnection: close\r\n\r\n");
      test::peerClosed(c.fd(), 5s);
      upstream.received();
      for (int i = 0; i < 200 && log.messages().empty(); ++i) std::this_thread::sleep_for(10ms);
      const std::string msg = oneLogMessage(log);
      EXPECT_THAT(msg, StartsWith(path.linePrefix));
      EXPECT_THAT(msg, HasSubstr("malformed MIME header line: X-E" + escapedByte(b) + "vil: v"));
      EXPECT_TRUE(printableAscii(msg)) << msg;
    }
  }
}

TEST(OutsideBytesInTheLog, LongValuesAreCutWithTheCountLeftOut) {
  // Each line is its fixed text, at most 1 KiB of the escaped outside text and the marker.
  const std::regex marker(R"(^(.*) \.\.\. \[(\d+) bytes left out\]$)");
  {
    SCOPED_TRACE("an upstream header line of 200 KiB");
    test::LogCapture log;
    const std::string name = "X-" + std::string(200 * 1024, 'n') + "\x1b";
    ScriptedUpstream upstream("HTTP/1.1 200 OK\r\n" + name + ": v\r\n\r\n");
    Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
    const std::string answer = proxy.exchange("GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    const std::string msg = oneLogMessage(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, marker)) << msg.substr(0, 200);
    EXPECT_THAT(m[1].str(), StartsWith("http: proxy error: "));
    EXPECT_THAT(m[1].str(), HasSubstr("malformed MIME header line: X-nnnn"));
    EXPECT_EQ(m[1].str().size(), std::string("http: proxy error: ").size() + 1024);
    // What was left out: the rest of the name, its ESC, and ": v".
    EXPECT_GT(std::stoul(m[2].str()), 200u * 1024 - 1024);
  }
  {
    SCOPED_TRACE("a client's protocol name of 200 KiB with a tab");
    test::LogCapture log;
    const int closedPort = test::freePort();  // refused before any upstream connection
    Proxy proxy("http://127.0.0.1:" + std::to_string(closedPort));
    const std::string upgrade = "a\t" + std::string(200 * 1024, 'p');
    const std::string answer = proxy.exchange("GET / HTTP/1.1\r\nHost: front.example\r\n"
                                              "Connection: Upgrade\r\nUpgrade: " + upgrade +
                                              "\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    const std::string msg = oneLogMessage(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, marker)) << msg.substr(0, 200);
    EXPECT_THAT(m[1].str(),
                StartsWith("http: proxy error: client tried to switch to invalid protocol \"a\\tppp"));
    EXPECT_EQ(m[1].str().size(), std::string("http: proxy error: ").size() + 1024);
    // The quoted text is one byte longer than the value for the tab's escape, two for the quotes.
    const std::size_t errorText = std::string("client tried to switch to invalid protocol ").size() +
                                  upgrade.size() + 3;
    EXPECT_EQ(std::stoul(m[2].str()), errorText - 1024);
  }
}

}  // namespace
}  // namespace quorvia
