/*
 * Gives tests their surroundings: scratch folders, child processes, free ports, certificates and
 * an nginx configuration. A Process sends its child's output to files in a TempDir of its own, so
 * output can be read again at any time and no pipe has to be drained while the child runs. The
 * exit status is collected in wait() alone, which running() and kill() use, because a child can be
 * reaped only once. TestCertificates works through the environment of the test process, which a
 * Process started meanwhile copies for its child.
 */
#include "support/testSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvia::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // create_directory gives false for a folder that already exists, so a name in use leads to
  // another random number and is never shared. After 100 failed tries the constructor throws.
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("quorvia-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  // Errors go into `ec` because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Make everything writable again first, in case a test took permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  fs::create_directories(p.parent_path());
  // trunc replaces the old content of an existing file as a whole.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir::read(const std::string& rel) const {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream f(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Process::Process(std::vector<std::string> argv, const fs::path& cwd, std::vector<std::string> env) {
  outFile_ = logs_.path() / "stdout";
  errFile_ = logs_.path() / "stderr";
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (auto& e : env) envStore.push_back(e);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child leaves through _exit, which skips exit handlers and stdio buffers copied from the
    // test process. As in a shell, 126 and 127 mark a start that failed: 126 when the folder
    // cannot be entered, 127 when the program cannot be run.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int o = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Standard input gives end of file at once, so the child cannot take input meant for the test.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // These arrays only point into argv and envStore, which must stay unchanged until execve; it
    // needs a null pointer at the end of each.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& s : envStore) ev.push_back(s.data());
    ev.push_back(nullptr);
    // No search through PATH takes place, so argv[0] has to be a path; a relative one is resolved
    // against `cwd`, entered above. execve returns only on failure.
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
}

// Runs before the members are destroyed, so the child is dealt with before logs_ removes the
// folder it writes to.
Process::~Process() { kill(); }

int Process::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is reported as a shell does: SIGKILL (9) gives 137, SIGTERM (15) gives
      // 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so even a limit of 0 looks at the child once; running() depends on
    // that.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Reaps the child if it has just ended, and the status is kept for a later wait(). An exit status
// is not negative, so -1 can only mean that the child has not been reaped.
bool Process::running() { return wait(std::chrono::milliseconds(0)) == -1; }

void Process::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal may be sent after
  // that.
  if (pid_ > 0 && !exited_) {
    // SIGTERM first, so that a server with worker processes takes them down with it.
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(3)) == -1) {
      ::kill(pid_, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      wait(std::chrono::seconds(5));
    }
  }
}

static std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Process::out() const { return slurp(outFile_); }
std::string Process::err() const { return slurp(errFile_); }

bool Process::waitForOutput(const std::string& needle, std::chrono::milliseconds limit, bool onStderr) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The whole file is read again in each round, so text that was written in several pieces is
    // still found. The search comes before the time check, which gives a limit of 0 one look.
    if ((onStderr ? err() : out()).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Binds 127.0.0.1:port (0: any) and returns the port bound, or 0.
int bindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  // Closing gives the port back so that the caller can bind it; from here on nothing reserves it.
  close(fd);
  return bound;
}

// The lowest port the kernel hands to outgoing connections.
int lowestEphemeralPort() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  // 32768 is the usual Linux lower bound, used when the range cannot be read.
  return (f >> low >> high) ? low : 32768;
}

}  // namespace

int freePort() {
  // Below the range of local ports that outgoing connections get: a port found free in that
  // range may go to any connection made (by a load generator, say) before its user binds it.
  thread_local std::mt19937 rng(std::random_device{}());
  const int below = lowestEphemeralPort();
  // With a lowest port of 32768 the pick is from 10000 to 32767. The test for 11000 makes sure
  // there are at least 1001 ports to choose from; otherwise, or after 100 ports in use, the kernel
  // picks one.
  if (below > 11000) {
    std::uniform_int_distribution<int> pick(10000, below - 1);
    for (int i = 0; i < 100; ++i) {
      if (int p = bindLoopback(pick(rng))) return p;
    }
  }
  return bindLoopback(0);
}

static int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Each try needs a new socket and makes a real connection, so the server under test sees one
    // more client, which leaves without sending anything.
    int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // A failed send ends only the sending: a server may answer and close before it has taken the
    // whole request, and that answer is still read below.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::string runShell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // With no pipe there is no exit status, so -1 is reported; a shell ended by a signal gives -1
  // too.
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell to end. All output has been read by then, so the command cannot be
  // stuck on a full pipe.
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TestCertificates::TestCertificates() {
  auto d = dir_.path().string();
  int st = 0;
  // Makes a self-signed CA, then a key and request for localhost, and signs the request with the
  // CA. The names go in through the file `ext`, since clients check subjectAltName. The steps are
  // joined by &&, so the first failure gives a status other than 0 and ok() stays false.
  runShell("cd '" + d + "' && "
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
           "-keyout ca.key -out ca.pem -days 2 -subj /CN=upstream-test-ca 2>/dev/null && "
           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
           "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && "
           "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
           "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
           "-out srv.pem -days 2 -extfile ext 2>/dev/null",
           &st);
  ok_ = st == 0;
  ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
}

// Runs before dir_ is destroyed, so the variable does not go on naming a file that has been
// removed.
TestCertificates::~TestCertificates() { ::unsetenv("SSL_CERT_FILE"); }

std::string TestCertificates::file(const char* name) const { return (dir_.path() / name).string(); }

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text takes 10 characters and a closing null, which fits into 16.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string staticNginxConf(const std::string& d, int httpPort, int httpsPort,
                            const std::string& certFile, const std::string& keyFile) {
  // "daemon off" keeps nginx in the foreground, so the process a test starts is the server itself
  // and can be signalled and waited for. The pid file, error log and temp folders are all placed
  // under `d`, so nginx needs no write access to its built-in paths for them.
  return "worker_processes 1;\ndaemon off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
         " client_body_temp_path " + d + "/tmp;\n proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " +
         d + "/tmp;\n uwsgi_temp_path " + d + "/tmp;\n scgi_temp_path " + d + "/tmp;\n"
         " server {\n  listen 127.0.0.1:" + std::to_string(httpPort) + ";\n  root " + d + "/www;\n }\n"
         " server {\n  listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n  root " + d +
         "/www;\n  ssl_certificate " + certFile + ";\n  ssl_certificate_key " + keyFile + ";\n }\n}\n";
}

}  // namespace quorvia::test
