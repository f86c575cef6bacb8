// The Debian package, built by cpack from the binary already in the build folder: what it
// holds, and the installed binary started the way its service unit starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopbackPeer.h"
#include "support/testSupport.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUnit = "/usr/lib/systemd/system/quorvia-proxy.service";
const std::string kSettings = "/etc/quorvia-proxy/application.properties";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The [Service] entries of a unit file, in order.
std::vector<std::pair<std::string, std::string>> serviceEntries(const std::string& unit) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(unit);
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      service = line == "[Service]";
      continue;
    }
    auto eq = line.find('=');
    if (service && eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Replaces the line that starts with `key=` by `key=value`; false when there is none.
bool setLine(std::string& text, const std::string& key, const std::string& value) {
  auto at = text.rfind("\n" + key + "=");
  if (at == std::string::npos) return false;
  auto end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, key + "=" + value);
  return true;
}

// Builds the package from the built binary (cpack: install and archive, no compiling) into a
// temp folder of the test's own.
class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v dpkg-deb").empty())
      GTEST_SKIP() << "dpkg-deb is not installed: the Debian package cannot be built here";
    int status = -1;
    std::string log = runShell("cd " + quoted(work_.path()) + " && '" QUORVIA_CPACK "' --config '" QUORVIA_BUILD_DIR
                               "/CPackConfig.cmake' -G DEB -B " + quoted(work_.path()) + " 2>&1",
                               &status);
    ASSERT_EQ(status, 0) << log;
    for (auto& e : fs::directory_iterator(work_.path()))
      if (e.path().extension() == ".deb") deb_ = e.path();
    ASSERT_FALSE(deb_.empty()) << log;
  }

  std::string dpkgDeb(const std::string& args) {
    int status = -1;
    std::string out = runShell("dpkg-deb " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "dpkg-deb " << args << ": " << out;
    return out;
  }
  std::string field(const std::string& name) { return dpkgDeb("--field " + quoted(deb_) + " " + name); }
  // Unpacks the package's files under `root`, as dpkg would under /.
  void extract(const fs::path& root) { dpkgDeb("--extract " + quoted(deb_) + " " + quoted(root)); }

  TempDir work_;
  fs::path deb_;
};

TEST_F(DebianPackage, HoldsBinaryUnitSettingsAndManualPage) {
  std::string contents = dpkgDeb("--contents " + quoted(deb_));
  for (const std::string& path : {std::string("/usr/bin/quorvia-proxy"), kUnit, kSettings,
                                  std::string("/usr/share/man/man8/quorvia-proxy.8.gz"),
                                  std::string("/usr/share/doc/quorvia-proxy/application.properties")})
    EXPECT_NE(contents.find(" ." + path + "\n"), std::string::npos) << path << " is missing from\n" << contents;

  EXPECT_EQ(field("Package"), "quorvia-proxy\n");
  // The version is the project's, the one the binary reports.
  EXPECT_EQ("quorvia-proxy " + field("Version"), runShell("'" QUORVIA_BINARY "' --version"));
  // Dependencies worked out from the libraries the binary links.
  std::string depends = field("Depends");
  for (const char* lib : {"libc6", "libssl3", "libstdc++6", "libfmt", "libidn2", "libutf8proc", "zlib1g"})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " is not in Depends: " << depends;

  // The settings file is the operator's: an upgrade must not overwrite an edited one.
  EXPECT_EQ(dpkgDeb("--info " + quoted(deb_) + " conffiles"), kSettings + "\n");
  // Maintainer scripts that enable, start and stop the service.
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_EQ(dpkgDeb("--info " + quoted(deb_) + " " + script).rfind("#!/bin/sh\n", 0), 0u) << script;

  TempDir root;
  extract(root.path());
  // The unit starts the packaged binary and links the packaged settings file.
  std::string unit = root.read(kUnit.substr(1));
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/quorvia-proxy\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find(" " + kSettings + " "), std::string::npos) << unit;

  if (!runShell("command -v groff").empty()) {
    int status = -1;
    std::string warnings = runShell("zcat " + quoted(root.path() / "usr/share/man/man8/quorvia-proxy.8.gz") +
                                        " | groff -k -man -Tutf8 -ww -z 2>&1",
                                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
  }
  // systemd's own check of the unit, where systemd is installed: the binary it starts is the
  // unpacked one, and the manual page it names is looked up in the package.
  if (!runShell("command -v systemd-analyze").empty()) {
    std::string copy = unit;
    std::string from = "\nExecStart=/usr/bin/";
    auto at = copy.find(from);
    ASSERT_NE(at, std::string::npos);
    copy.replace(at, from.size(), "\nExecStart=" + (root.path() / "usr/bin/").string());
    work_.write("verify/quorvia-proxy.service", copy);
    std::string manCheck = runShell("command -v man").empty() ? " --man=no" : "";
    int status = -1;
    std::string out = runShell("MANPATH=" + quoted(root.path() / "usr/share/man") + " systemd-analyze verify" +
                                   manCheck + " " + quoted(work_.path() / "verify/quorvia-proxy.service") + " 2>&1",
                               &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
  }
}

// The maintainer scripts where systemd runs, with systemctl and the deb-systemd tools replaced
// by stand-ins that record what they are asked: a first installation neither enables nor
// starts the service (the example settings would expose 127.0.0.1:8081 on every interface);
// an upgrade keeps an enabled service enabled and restarts it only if it is running.
TEST_F(DebianPackage, InstallEnablesNothingAndStartsNothing) {
  TempDir dir;
  dpkgDeb("--control " + quoted(deb_) + " " + quoted(dir.path() / "control"));
  const fs::path calls = dir.path() / "calls";
  for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"})
    dir.write(std::string("bin/") + tool, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + calls.string() +
                                              "'\n[ \"$1\" = --quiet ] && [ \"$2\" = was-enabled ] && exit \"${WAS_ENABLED:-1}\"\nexit 0\n");
  fs::create_directories(dir.path() / "run/systemd/system");
  // The script as dpkg runs it, its test for a running systemd pointed into the temp folder.
  std::string postinst = runShell("sed 's#/run/systemd/system#" + (dir.path() / "run/systemd/system").string() + "#' " +
                                  quoted(dir.path() / "control/postinst"));
  dir.write("postinst", postinst);
  auto run = [&](const std::string& args, const std::string& wasEnabled) {
    fs::remove(calls);
    int status = -1;
    std::string out = runShell("chmod +x " + quoted(dir.path() / "bin") + "/*; WAS_ENABLED=" + wasEnabled + " PATH=" +
                                   quoted(dir.path() / "bin") + ":\"$PATH\" sh " + quoted(dir.path() / "postinst") + " " + args +
                                   " 2>&1; cat " + quoted(calls),
                               &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };

  std::string first = run("configure", "1");
  EXPECT_NE(first.find("systemctl --system daemon-reload\n"), std::string::npos) << first;
  EXPECT_NE(first.find("deb-systemd-helper update-state quorvia-proxy.service\n"), std::string::npos) << first;
  for (const char* verb : {" enable ", " start ", " restart ", " try-restart "})
    EXPECT_EQ(first.find(verb), std::string::npos) << verb << "in\n" << first;

  std::string upgrade = run("configure 1.4.4", "0");
  EXPECT_NE(upgrade.find("deb-systemd-helper enable quorvia-proxy.service\n"), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("deb-systemd-invoke try-restart quorvia-proxy.service\n"), std::string::npos) << upgrade;
  EXPECT_EQ(upgrade.find(" start "), std::string::npos) << upgrade;
}

// systemctl enable --now, emulated in a temp root: the unit's ExecStartPre lines, run in its
// working folder (the state folder) as systemd runs them, make config/application.properties
// a link to the settings file under /etc and check it, so that a broken file fails the start
// with the check's account; then its ExecStart binary, started there, proxies a request with
// those settings and writes its day file under log/ there.
TEST_F(DebianPackage, InstalledBinaryServesFromTheUnitsWorkingFolder) {
  TempDir root;
  extract(root.path());
  const fs::path stateRoot = root.path() / "var/lib";  // what %S names for a system unit
  // A path of the unit as seen inside the temp root; programs the package does not ship (mkdir,
  // ln) are the system's own.
  auto mapped = [&](std::string s, bool program) {
    if (s.rfind("%S", 0) == 0) return stateRoot.string() + s.substr(2);
    if (s[0] == '/' && (!program || fs::exists(root.path() / s.substr(1)))) return (root.path() / s.substr(1)).string();
    return s;
  };
  auto command = [&](const std::string& line) {
    std::vector<std::string> argv = words(line);
    for (std::size_t i = 0; i < argv.size(); ++i) argv[i] = mapped(argv[i], i == 0);
    return argv;
  };

  std::vector<std::vector<std::string>> pre;
  std::vector<std::string> start;
  fs::path workDir;
  for (const auto& [key, value] : serviceEntries(root.read(kUnit.substr(1)))) {
    if (key == "ExecStartPre") pre.push_back(command(value));
    if (key == "ExecStart") start = command(value);
    if (key == "WorkingDirectory") workDir = mapped(value, false);
    if (key == "StateDirectory") fs::create_directories(stateRoot / value);  // systemd makes it
  }
  ASSERT_FALSE(start.empty());
  ASSERT_FALSE(workDir.empty());
  EXPECT_EQ(start[0], (root.path() / "usr/bin/quorvia-proxy").string());

  // Each ExecStartPre line in turn; the output of the first that fails.
  auto runPre = [&]() -> std::string {
    for (const auto& argv : pre) {
      Process p(argv, workDir);
      if (p.wait(10s) != 0) return argv[0] + ": " + p.out() + p.err();
    }
    return "";
  };
  EXPECT_TRUE(std::find(pre.begin(), pre.end(),
                        std::vector<std::string>{start[0], "--check", "--offline"}) != pre.end());

  // A typo in the settings fails the start, and the check says what is wrong.
  std::string example = root.read(kSettings.substr(1));
  std::string broken = example;
  broken.replace(broken.find("\nproxyPort=") + 1, 9, "proxyport");
  root.write(kSettings.substr(1), broken);
  std::string failed = runPre();
  EXPECT_NE(failed.find(": unknown key \"proxyport\", ignored (did you mean proxyPort?); proxyPort is not set\n"),
            std::string::npos)
      << failed;
  root.write(kSettings.substr(1), example);

  // The operator edits the example settings under /etc: a free port, a local origin.
  ScriptedUpstream origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\nhello from origin 1\n");
  int port = freePort();
  std::string settings = "\n" + root.read(kSettings.substr(1));
  ASSERT_TRUE(setLine(settings, "proxyPort", std::to_string(port))) << settings;
  ASSERT_TRUE(setLine(settings, "serverUrl", "http://127.0.0.1:" + std::to_string(origin.port()) + "/base"))
      << settings;
  root.write(kSettings.substr(1), settings.substr(1));

  // Twice, as on a restart: the commands must also work on the folder they made before.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(runPre(), "");
  EXPECT_EQ(fs::read_symlink(workDir / "config/application.properties"), root.path() / kSettings.substr(1));

  Process proxy(start, workDir);
  ASSERT_TRUE(proxy.waitForOutput("proxyPort:", 10s)) << proxy.out() << proxy.err();
  ASSERT_TRUE(waitForPort(port, 5s)) << proxy.out();
  std::string answer = httpExchange(port, "GET /hello HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello from origin 1\n"), std::string::npos) << answer;
  EXPECT_EQ(origin.received().rfind("GET /base/hello HTTP/1.1\r\nHost: a.example\r\n", 0), 0u) << origin.received();

  fs::path day = workDir / "log" / (today() + ".log");
  ASSERT_TRUE(fs::exists(day)) << "no day file under " << workDir / "log";
  std::string logged = runShell("cat " + quoted(day));
  EXPECT_NE(logged.find(": proxyPort: " + std::to_string(port) + "\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("open ./config/application.properties"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quorvia::test
