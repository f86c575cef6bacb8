// The built binary in a temp working directory: settings file, start-up lines, log files,
// exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;

// Starts the binary in `dir` and waits until it has written its last start-up line.
struct ProxyRun {
  explicit ProxyRun(const TempDir& dir) : proc({QUORVIA_BINARY}, dir.path()) {}
  bool started() { return proc.waitForOutput("proxyPort:", 10s); }
  Process proc;
};

// A listening socket on 127.0.0.1 that keeps a port busy.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
    listen(fd, 1);
  }
  ~BusyPort() { close(fd); }
  int fd;
  int port;
};

TEST(Startup, WritesStartupLinesInOrderToConsoleAndDayFile) {
  TempDir dir;
  int port = freePort();
  dir.write("config/application.properties",
            "proxyPort=" + std::to_string(port) + "\nserverUrl=http://127.0.0.1:9/base\n");
  ProxyRun run(dir);
  ASSERT_TRUE(run.started()) << run.proc.out() << run.proc.err();
  EXPECT_TRUE(waitForPort(port, 5s));

  std::string out = run.proc.out();
  const std::string head = R"(\[quorvia-proxy\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ProxyApplication\.cpp:\d+: )";
  std::regex expected("^" + head + "httpProxyUrl: \n" + head + "serverUrl: http://127\\.0\\.0\\.1:9/base\n" + head +
                      "The quorvia-proxy v1\\.4\\.5 started successfully. \n" + head + ".+\n" + head +
                      "proxyPort: " + std::to_string(port) + "\n$");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;

  // The day file gets exactly the same lines.
  EXPECT_EQ(dir.read("log/" + today() + ".log"), out);
  EXPECT_EQ(run.proc.err(), "");
}

TEST(Startup, AppendsToAnExistingDayFile) {
  TempDir dir;
  dir.write("log/" + today() + ".log", "earlier line\n");
  dir.write("config/application.properties", "proxyPort=" + std::to_string(freePort()) + "\n");
  ProxyRun run(dir);
  ASSERT_TRUE(run.started());
  std::string file = dir.read("log/" + today() + ".log");
  EXPECT_EQ(file.rfind("earlier line\n", 0), 0u) << file;
  EXPECT_NE(file.find("proxyPort:"), std::string::npos);
}

TEST(Startup, MissingSettingsFileLogsOneErrorAndStartsWithEmptyValues) {
  TempDir dir;
  ProxyRun run(dir);
  ASSERT_TRUE(run.started()) << run.proc.err();
  std::string out = run.proc.out();
  EXPECT_NE(out.find(": open ./config/application.properties: no such file or directory\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": httpProxyUrl: \n"), std::string::npos);
  EXPECT_NE(out.find(": serverUrl: \n"), std::string::npos);
  EXPECT_NE(out.find(": proxyPort: \n"), std::string::npos);
  // Listening on a port of the system's choosing: still running, nothing said about the port.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.proc.running());
  EXPECT_EQ(out.find("Start server err:"), std::string::npos);
}

// Settings-file cases observed through what the start-up lines show. A proxyPort that cannot
// be opened makes the process end with status 0 after "Start server err:".
struct SettingsCase {
  const char* name;
  std::string file;
  std::vector<std::string> expected;  // substrings of standard output
  bool exits;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsFile : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFile, IsReadAsWritten) {
  const auto& c = GetParam();
  TempDir dir;
  dir.write("config/application.properties", c.file);
  ProxyRun run(dir);
  ASSERT_TRUE(run.started()) << run.proc.out() << run.proc.err();
  if (c.exits) {
    EXPECT_EQ(run.proc.wait(10s), 0);
  } else {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(run.proc.running());
  }
  std::string out = run.proc.out();
  for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\n" << out;
}

std::string longValue() { return std::string(5000, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFile,
    ::testing::Values(
        SettingsCase{"InvalidPort", "proxyPort=99999\n",
                     {": proxyPort: 99999\n", ": Start server err: listen tcp: address 99999: invalid port\n"}, true},
        SettingsCase{"BlanksInsideValueRemoved", "proxyPort = 99 999 \n",
                     {": proxyPort: 99999\n", "address 99999: invalid port"}, true},
        SettingsCase{"InnerTabStays", "proxyPort=\t99\t999\t\n", {": proxyPort: 99\t999\n", "Start server err:"}, true},
        SettingsCase{"LaterKeyWins", "proxyPort=1\nproxyPort=99999\n", {": proxyPort: 99999\n"}, true},
        SettingsCase{"CrLfLineEnds", "serverUrl=http://a.example/\r\nproxyPort=99999\r\n",
                     {": serverUrl: http://a.example/\n", ": proxyPort: 99999\n"}, true},
        SettingsCase{"FirstEqualsSplits", "serverUrl=http://a.example/p?x=1&y=2\nproxyPort=99999\n",
                     {": serverUrl: http://a.example/p?x=1&y=2\n"}, true},
        SettingsCase{"IgnoredLines", "no equals here\n=nokey\nproxyPort=\n   \n#serverUrl=x\nproxyPort=99999\n",
                     {": serverUrl: \n", ": proxyPort: 99999\n"}, true},
        SettingsCase{"UnicodeWhiteSpaceTrimmed", "\u3000proxyPort\u00A0=\u0085 99999\u3000\n", {": proxyPort: 99999\n"}, true},
        SettingsCase{"ByteOrderMarkStaysInKey", "\xEF\xBB\xBFproxyPort=99999\nserverUrl=http://a.example/\n",
                     {": proxyPort: \n"}, false},
        SettingsCase{"LongLineSplitAt4096", "serverUrl=" + longValue() + "\nproxyPort=99999\n",
                     {": serverUrl: " + std::string(4096 - 10, 'a') + "\n"}, true},
        SettingsCase{"UnparsableServerUrl", "serverUrl=127.0.0.1:8080\nproxyPort=99999\n",
                     {": targetUrl err: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon\n"}, true},
        SettingsCase{"UnparsableProxyUrl", "httpProxyUrl=127.0.0.1:3128\nproxyPort=99999\n",
                     {": httpProxyUrl解析失败，将不使用上游代理: parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon\n"},
                     true},
        SettingsCase{"PasswordMasked", "httpProxyUrl=http://user:s3cret@proxy.example:3128\nproxyPort=99999\n",
                     {": httpProxyUrl: http://user:"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, PasswordNeverReachesTheLog) {
  TempDir dir;
  dir.write("config/application.properties",
            "httpProxyUrl=http://user:s3cret@proxy.example:3128\nserverUrl=https://u:t0psecret@a.example/\nproxyPort=99999\n");
  ProxyRun run(dir);
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.proc.wait(10s), 0);
  std::string out = run.proc.out();
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("t0psecret"), std::string::npos) << out;
  EXPECT_NE(out.find("@proxy.example:3128\n"), std::string::npos) << out;
}

TEST(Startup, ConfiguredUpstreamProxyIsNeverBypassed) {
  TempDir dir;
  int port = freePort();
  dir.write("config/application.properties", "proxyPort=" + std::to_string(port) +
                                                 "\nserverUrl=http://127.0.0.1:9\nhttpProxyUrl=http://127.0.0.1:1\n");
  ProxyRun run(dir);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(waitForPort(port, 5s));
  std::string answer = httpExchange(port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
  EXPECT_TRUE(run.proc.waitForOutput("http: proxy error: proxyconnect tcp: ", 5s)) << run.proc.out();
}

TEST(Startup, PortInUseEndsWithBindErrorAndStatusZero) {
  BusyPort busy;
  TempDir dir;
  dir.write("config/application.properties", "proxyPort=" + std::to_string(busy.port) + "\n");
  ProxyRun run(dir);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.proc.wait(10s), 0);
  std::string expected = ": Start server err: listen tcp :" + std::to_string(busy.port) + ": bind: address already in use\n";
  EXPECT_NE(run.proc.out().find(expected), std::string::npos) << run.proc.out();
}

TEST(Startup, LogFolderThatCannotBeCreatedLogsToStandardError) {
  TempDir dir;
  dir.write("log", "a file where the folder should be");
  dir.write("config/application.properties", "proxyPort=99999\n");
  Process proc({QUORVIA_BINARY}, dir.path());
  ASSERT_EQ(proc.wait(10s), 0);
  EXPECT_EQ(proc.out(), "");
  std::string err = proc.err();
  // Default format: date, time, message; no prefix, no source position.
  const std::string head = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  std::regex expected("^" + head + "mkdir log: not a directory\n" + head + "open \\./log/" + today() +
                      "\\.log: not a directory\n" + head + "httpProxyUrl: \n(" + head + ".*\n)*" + head +
                      "Start server err: listen tcp: address 99999: invalid port\n$");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

// Arguments only ask about the program: the answer comes at once, the settings file is not
// read and no log folder is made.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // substrings of standard output; "" alone: nothing at all
  std::string err;               // all of standard error
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLine, AnswersWithoutStartingTheProxy) {
  const auto& c = GetParam();
  TempDir dir;
  dir.write("config/application.properties", "proxyPort=" + std::to_string(freePort()) + "\n");
  std::vector<std::string> argv{QUORVIA_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Process proc(argv, dir.path());
  ASSERT_EQ(proc.wait(10s), c.status) << proc.out() << proc.err();
  std::string out = proc.out();
  for (const auto& e : c.out) {
    if (e.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\n" << out;
    }
  }
  EXPECT_EQ(proc.err(), c.err);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));
}

const std::string kTryHelp = " (try quorvia-proxy --help)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        ArgumentCase{"Version", {"--version"}, 0, {"quorvia-proxy 1.4.5\n"}, ""},
        ArgumentCase{"Help",
                     {"--help"},
                     0,
                     {"Usage: quorvia-proxy [--help | --version | --check [--offline]]\n", "./config/application.properties",
                      "./log/YYYY-MM-DD.log", "/etc/quorvia-proxy/application.properties", "/var/lib/quorvia-proxy"},
                     ""},
        ArgumentCase{"UnknownOption", {"--port=80"}, 2, {""}, "quorvia-proxy: unknown argument \"--port=80\"" + kTryHelp},
        ArgumentCase{"ShortHelpIsUnknown", {"-h"}, 2, {""}, "quorvia-proxy: unknown argument \"-h\"" + kTryHelp},
        ArgumentCase{"EmptyArgument", {""}, 2, {""}, "quorvia-proxy: unknown argument \"\"" + kTryHelp},
        ArgumentCase{"LineBreakStaysOnOneLine", {"a\nb"}, 2, {""}, "quorvia-proxy: unknown argument \"a\\nb\"" + kTryHelp},
        ArgumentCase{"SecondArgument", {"--version", "--help"}, 2, {""},
                     "quorvia-proxy: unexpected argument \"--help\"" + kTryHelp},
        ArgumentCase{"ArgumentAfterHelp", {"--help", "config"}, 2, {""},
                     "quorvia-proxy: unexpected argument \"config\"" + kTryHelp},
        ArgumentCase{"OfflineAlone", {"--offline"}, 2, {""}, "quorvia-proxy: --offline goes with --check" + kTryHelp},
        ArgumentCase{"CheckTwice", {"--check", "--check"}, 2, {""}, "quorvia-proxy: unexpected argument \"--check\"" + kTryHelp},
        ArgumentCase{"ArgumentAfterCheck", {"--offline", "--check", "x"}, 2, {""},
                     "quorvia-proxy: unexpected argument \"x\"" + kTryHelp}),
    [](const auto& info) { return std::string(info.param.name); });

// "--check --offline": what start-up would make of a settings file, each problem on a line of
// its own with the exit status that tells whether the proxy would serve. Nothing is logged.
struct CheckCase {
  const char* name;
  std::optional<std::string> file;  // none: no settings file at all
  int status;
  std::vector<std::string> out;     // lines of standard output, each whole
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class OfflineCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(OfflineCheck, NamesEachProblem) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.file) dir.write("config/application.properties", *c.file);
  Process proc({QUORVIA_BINARY, "--check", "--offline"}, dir.path());
  ASSERT_EQ(proc.wait(10s), c.status) << proc.out() << proc.err();
  std::string out = "\n" + proc.out();
  for (const auto& line : c.out) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << "missing: " << line << "\n" << out;
  EXPECT_NE(out.find(c.status == 0 ? "\nresult: the proxy would serve" : "\nresult: "), std::string::npos) << out;
  EXPECT_EQ(proc.err(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "log"));
}

// The example settings that the package installs.
std::string exampleSettings() {
  std::ifstream in(QUORVIA_SOURCE_DIR "/config/application.properties", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kGood = "proxyPort=27099\nserverUrl=http://127.0.0.1:9\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineCheck,
    ::testing::Values(
        CheckCase{"ExampleFileServes", exampleSettings(), 0, {"proxyPort:    8080", "serverUrl:    http://127.0.0.1:8081"}},
        CheckCase{"MissingFile",
                  std::nullopt,
                  1,
                  {"problem: open ./config/application.properties: no such file or directory: the proxy would start without any settings",
                   "problem: proxyPort is not set: the proxy would listen on a port the system picks, and nothing says which",
                   "problem: serverUrl is not set: the proxy would answer every request with 502"}},
        CheckCase{"KeyInWrongCase",
                  "proxyport=27099\nserverUrl=http://127.0.0.1:9\n",
                  1,
                  {"problem: line 1: unknown key \"proxyport\", ignored (did you mean proxyPort?); proxyPort is not set"}},
        CheckCase{"ColonInsteadOfEquals",
                  "proxyPort: 27099\nserverUrl=http://127.0.0.1:9\n",
                  1,
                  {"problem: line 1: no \"=\", so the line is ignored (a setting is written proxyPort=VALUE); proxyPort is not set"}},
        CheckCase{"UnknownKeyBesideItsSettingOnlyWarns", kGood + "serverurl=http://x\nnot a setting\n", 0,
                  {"warning: line 3: unknown key \"serverurl\", ignored (did you mean serverUrl?)",
                   "result: the proxy would serve (1 warning)"}},
        CheckCase{"CommentAfterPort",
                  "proxyPort=27099 # the port\nserverUrl=http://127.0.0.1:9\n",
                  1,
                  {"proxyPort:    27099#theport",
                   "problem: proxyPort is neither a port number nor a service name: the proxy would end at start-up",
                   "  the log would show: Start server err: listen tcp: lookup tcp/27099#theport: unknown port"}},
        CheckCase{"PortOutOfRange", "proxyPort=99999\nserverUrl=http://127.0.0.1:9\n", 1,
                  {"  the log would show: Start server err: listen tcp: address 99999: invalid port"}},
        CheckCase{"ServiceNameIsAPort", "proxyPort=http\nserverUrl=http://127.0.0.1:9\n", 0,
                  {"proxyPort:    http", "              the service name of port 80"}},
        CheckCase{"ProxyUrlWithoutSchemeGoesDirect",
                  kGood + "httpProxyUrl=127.0.0.1:27128\n",
                  1,
                  {"problem: httpProxyUrl does not parse: the proxy would connect straight to the server, bypassing the upstream proxy",
                   "  the log would show: httpProxyUrl解析失败，将不使用上游代理: parse \"127.0.0.1:27128\": first path segment in URL cannot contain colon",
                   "  write the scheme in front, e.g. http://127.0.0.1:27128"}},
        CheckCase{"ProxyNameWithoutSchemeIsAScheme",
                  kGood + "httpProxyUrl=localhost:27128\n",
                  1,
                  {"problem: httpProxyUrl has the scheme \"localhost\", not http, https or socks5: the proxy cannot be reached there, "
                   "and every request would be answered 502"}},
        CheckCase{"ServerUrlInQuotes",
                  "proxyPort=27099\nserverUrl=\"http://127.0.0.1:9\"\n",
                  1,
                  {"problem: serverUrl does not parse: the proxy would answer every request with 502",
                   "  the quotes are part of the value: write it without them"}},
        CheckCase{"ServerUrlWithoutScheme",
                  "proxyPort=27099\nserverUrl=localhost:8081\n",
                  1,
                  {"problem: serverUrl is not an http:// or https:// URL with a host: the proxy would answer every request with 502",
                   "  the log would show: http: proxy error: unsupported protocol scheme \"localhost\""}},
        CheckCase{"ByteOrderMark", "\xEF\xBB\xBF" + kGood, 1,
                  {"problem: line 1: unknown key \"\\ufeffproxyPort\", ignored (did you mean proxyPort?); proxyPort is not set",
                   "  the file begins with a byte-order mark, which start-up reads as part of the first key: save it without one"}},
        CheckCase{"ProxyKindAndUserShownPasswordMasked",
                  kGood + "httpProxyUrl=socks5://bob:s3cret@127.0.0.1\n",
                  0,
                  {"httpProxyUrl: socks5://bob:xxxxx@127.0.0.1", "              SOCKS5 proxy 127.0.0.1:1080, credentials: user \"bob\" and a password"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, CheckNeverPrintsThePassword) {
  TempDir dir;
  dir.write("config/application.properties",
            "proxyPort=1\nserverUrl=https://u:t0psecret@a.example/\nhttpProxyUrl=http://user:s3cret@proxy.example:3128\n"
            "httpProxyUrl: http://user:s3cret@proxy.example:3128\n");
  Process proc({QUORVIA_BINARY, "--check", "--offline"}, dir.path());
  ASSERT_EQ(proc.wait(10s), 0) << proc.out();
  EXPECT_EQ(proc.out().find("s3cret"), std::string::npos) << proc.out();
  EXPECT_EQ(proc.out().find("t0psecret"), std::string::npos) << proc.out();
}

TEST(Startup, VersionThatCannotBeWrittenFails) {
  int status = -1;
  runShell("'" QUORVIA_BINARY "' --version > /dev/full 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace quorvia::test
