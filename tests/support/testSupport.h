#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvia::test {

// A fresh folder under the system temp dir, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (parents created) relative to the folder.
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// A child process with its standard output and error captured to files.
class Process {
 public:
  // Starts `argv` in `cwd` with extra "NAME=VALUE" entries added to the environment.
  Process(std::vector<std::string> argv, const std::filesystem::path& cwd,
          std::vector<std::string> env = {});
  ~Process();  // ends the process if still running (SIGTERM, then SIGKILL)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for exit up to `limit`; returns the exit status, or -1 on time-out.
  int wait(std::chrono::milliseconds limit);
  bool running();
  void kill();
  std::string out() const;  // everything written to standard output so far
  std::string err() const;
  // Polls standard output (or error) until it contains `needle` or `limit` passes.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit, bool onStderr = false);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::filesystem::path outFile_, errFile_;
  TempDir logs_;
};

// A CA and a server certificate for "localhost" and 127.0.0.1 (files ca.pem, srv.pem,
// srv.key), made with the openssl command in a temp folder; the CA is trusted through
// SSL_CERT_FILE in this process while the object lives.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  bool ok() const { return ok_; }
  std::string file(const char* name) const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Connects to 127.0.0.1:port, sends `request`, reads until the peer closes or `limit` passes.
std::string httpExchange(int port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// True once something accepts connections on 127.0.0.1:port (polls until `limit`).
bool waitForPort(int port, std::chrono::milliseconds limit);
// Runs a shell command, returns its standard output; `status` receives the exit status.
std::string runShell(const std::string& cmd, int* status = nullptr);
// Today's local date as the day files are named: "YYYY-MM-DD".
std::string today();

// The settings of an nginx origin in `dir` that serves `dir`/www over http on `httpPort` and
// over https on `httpsPort` with the given certificate and key, each on 127.0.0.1.
std::string staticNginxConf(const std::string& dir, int httpPort, int httpsPort,
                            const std::string& certFile, const std::string& keyFile);

}  // namespace quorvia::test
