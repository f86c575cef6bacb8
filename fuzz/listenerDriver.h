#pragma once
// Runs the listener's request cycle (the real client connection: head reading under its budget,
// refusals, request bodies, keep-alive, pipelining) over one end of a socket pair, with the
// fuzz input written into the other end in the pieces the target chose. The handler records
// what it was given; the transcript is compared between different cuts of the same input.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "codec/requestHeadParser.h"
#include "common/logInit.h"
#include "common/strand.h"
#include "fuzzSupport.h"
#include "listener/clientConnection.h"
#include "listener/listenerLimits.h"

namespace quorvia::fuzz {

// Log lines (the semicolon warning, a panic) are not output of interest here.
class QuietConsole : public ConsoleSink {
 public:
  QuietConsole() { setConsoleSinkForTest(this, this); }
  bool write(std::string_view line) override {
    if (line.find("http: panic serving") != std::string_view::npos) {
      fail("the handler's failure escaped", line);
    }
    return true;
  }
};

class RecordingHandler : public Handler {
 public:
  explicit RecordingHandler(std::uint32_t readSeed) : plan_(readSeed) {}

  asio::awaitable<void> serve(AnswerWriter& w, InboundRequest& r) override {
    std::string& t = transcript;
    t += "request " + r.method + " " + r.target + " " + r.proto + " host=" + r.host +
         " length=" + std::to_string(r.contentLength) + " close=" + std::to_string(r.close) + "\n";
    t += mapText(r.header);
    if (r.trailer) t += "announced:\n" + mapText(*r.trailer);
    // Read the body to its end, in reads of varying size; a limit keeps a long body cheap.
    std::string body;
    std::vector<char> buf;
    for (;;) {
      buf.resize(plan_.next());
      auto n = co_await r.body->read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        t += "body " + std::to_string(body.size()) + " bytes, ended by " + n.error().text() + "\n";
        break;
      }
      if (*n == 0 || *n > buf.size()) fail("body read returned a bad count");
      body.append(buf.data(), *n);
      if (body.size() > (1 << 20)) break;
    }
    t += body + "\n";
    if (const auto* tr = r.body->trailers()) t += "trailers:\n" + mapText(*tr);
    if (r.trailer) t += "announced after:\n" + mapText(*r.trailer);
    w.header().set("Content-Type", "text/plain");
    co_await w.writeStatus(200);
    (void)co_await w.write(std::span<const char>("ok", 2));
  }

  std::string transcript;

 private:
  ReadPlan plan_;
};

struct ListenerRun {
  std::string transcript;  // what the handler saw, then how the connection ended
  std::string output;      // every byte the listener sent
  bool tooLarge = false;   // a 431 refusal: depends on how the bytes arrived, by design
};

inline ListenerLimits fuzzLimits(std::size_t headBudget, std::size_t readBuffer) {
  ListenerLimits l;
  // Nothing here waits on the clock: the input ends with the end of the stream. The limits
  // only bound a run that would otherwise hang.
  l.read = l.idle = l.write = std::chrono::milliseconds(20'000);
  l.linger = std::chrono::milliseconds(0);
  l.headBudget = headBudget;
  l.readBuffer = readBuffer;
  return l;
}

inline ListenerRun runListener(const std::vector<std::string>& pieces, const ListenerLimits& limits,
                               std::uint32_t readSeed) {
  static QuietConsole quiet;
  ListenerRun out;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);

  asio::io_context io;
  auto handler = std::make_shared<RecordingHandler>(readSeed);
  // The connection keeps itself alive while it serves or waits: it has ended when the last
  // pointer to it is gone.
  std::weak_ptr<ClientConnection> alive;
  {
    ClientSocket sock(io);
    std::error_code ec;
    sock.assign(asio::ip::tcp::v6(), sv[0], ec);
    if (ec) fail("assign", ec.message());
    auto conn = std::make_shared<ClientConnection>(std::move(sock), handler, limits);
    alive = conn;
    conn->start();
  }
  auto done = [&] { return alive.expired(); };

  char rbuf[65536];
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(sv[1], rbuf, sizeof rbuf);
      if (n <= 0) break;
      out.output.append(rbuf, static_cast<std::size_t>(n));
    }
  };
  auto settle = [&] {
    // Let the connection take what is there and answer, until it waits for more.
    for (int i = 0; i < 10000; ++i) {
      io.restart();
      std::size_t ran = io.poll();
      drain();
      if (ran == 0) return;
    }
    fail("the connection keeps running without input");
  };

  settle();
  for (const auto& p : pieces) {
    std::string_view rest = p;
    while (!rest.empty()) {
      ssize_t n = ::write(sv[1], rest.data(), rest.size());
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
      else settle();  // the socket is full: let the connection read
      if (done()) break;
    }
    settle();
    if (done()) break;
  }
  ::shutdown(sv[1], SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(1));
    drain();
    if (std::chrono::steady_clock::now() > deadline) fail("the connection did not end after the input");
  }
  io.restart();
  io.poll();
  drain();
  ::close(sv[1]);

  out.transcript = handler->transcript;
  for (Refusal r : {Refusal::TooLarge, Refusal::BadRequest, Refusal::NotImplemented,
                    Refusal::VersionNotSupported, Refusal::MissingHost, Refusal::MalformedHost,
                    Refusal::InvalidHeaderName}) {
    auto bytes = refusalBytes(r);
    if (out.output.size() >= bytes.size() &&
        std::string_view(out.output).substr(out.output.size() - bytes.size()) == bytes) {
      out.transcript += "refused: " + std::string(bytes.substr(0, bytes.find('\r'))) + "\n";
      out.tooLarge = r == Refusal::TooLarge;
      break;
    }
  }
  return out;
}

// The same input delivered in the target's pieces and all at once must be served alike,
// unless the head budget ran out (a budget counts bytes as they arrive).
inline void compareCuts(const std::vector<std::string>& pieces, const ListenerLimits& limits,
                        std::uint32_t readSeed) {
  auto cut = runListener(pieces, limits, readSeed);
  std::string whole;
  for (const auto& p : pieces) whole += p;
  auto once = runListener({whole}, limits, 0);
  if (cut.tooLarge || once.tooLarge) return;
  expectSame("the listener served the same bytes differently depending on how they arrived",
             cut.transcript, once.transcript);
}

}  // namespace quorvia::fuzz
