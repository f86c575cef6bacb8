#pragma once

// In-process stand-ins for the listener's answer writer, the upstream transport and body
// streams, so that the forwarding handler can be driven one request at a time.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/handler.h"
#include "http/message.h"
#include "support/fakeBody.h"
#include "support/logCapture.h"

namespace quorvia::test {

// Everything the handler did to the client answer, in order.
struct WriterEvent {
  enum Kind { Status, Write, Flush, TakeOver, Abort } kind;
  int code = 0;
  HeaderMap header;  // the header map as it stood when a status was written
  std::string data;
};

class FakeAnswerWriter : public AnswerWriter {
 public:
  HeaderMap& header() override {
    touch();
    return header_;
  }

  asio::awaitable<void> writeStatus(int code, std::source_location) override {
    touch();
    if (code < 200 && interimDelay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, interimDelay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (code < 100 || code > 999) {
      throw std::logic_error("invalid WriteHeader code " + std::to_string(code));
    }
    if (takenOver_ || (finalWritten_ && code >= 200)) {
      ignoredStatuses.push_back(code);
      co_return;
    }
    events.push_back({WriterEvent::Status, code, header_, {}});
    if (code >= 200) finalWritten_ = true;
    co_return;
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const char> data,
                                             std::source_location) override {
    touch();
    if (aborted_ || takenOver_) co_return Error("http: connection has been hijacked");
    if (!finalWritten_) co_await writeStatus(200, std::source_location::current());
    if (failWrites) co_return Error("write tcp: broken pipe");
    events.push_back({WriterEvent::Write, 0, {}, std::string(data.data(), data.size())});
    co_return data.size();
  }

  asio::awaitable<Result<void>> flush() override {
    touch();
    if (!finalWritten_) co_await writeStatus(200, std::source_location::current());
    events.push_back({WriterEvent::Flush, 0, {}, {}});
    co_return Result<void>();
  }

  asio::awaitable<Result<TakenOver>> takeOver() override {
    touch();
    events.push_back({WriterEvent::TakeOver, 0, {}, {}});
    if (!takeOverStream) co_return Error("http: connection has been hijacked");
    takenOver_ = true;
    co_return TakenOver{takeOverStream};
  }

  void abort() override {
    touch();
    aborted_ = true;
    events.push_back({WriterEvent::Abort, 0, {}, {}});
  }

  // The final status written, or 0.
  int status() const {
    for (const auto& e : events) {
      if (e.kind == WriterEvent::Status && e.code >= 200) return e.code;
    }
    return 0;
  }
  const HeaderMap* finalHeader() const {
    for (const auto& e : events) {
      if (e.kind == WriterEvent::Status && e.code >= 200) return &e.header;
    }
    return nullptr;
  }
  std::vector<const WriterEvent*> interims() const {
    std::vector<const WriterEvent*> out;
    for (const auto& e : events) {
      if (e.kind == WriterEvent::Status && e.code < 200) out.push_back(&e);
    }
    return out;
  }
  std::string body() const {
    std::string out;
    for (const auto& e : events) {
      if (e.kind == WriterEvent::Write) out += e.data;
    }
    return out;
  }
  int count(WriterEvent::Kind k) const {
    int n = 0;
    for (const auto& e : events) n += e.kind == k ? 1 : 0;
    return n;
  }
  bool aborted() const { return aborted_; }

  std::vector<WriterEvent> events;
  std::vector<int> ignoredStatuses;
  bool failWrites = false;
  std::shared_ptr<ByteStream> takeOverStream;
  // An interim status takes this long to go out.
  std::chrono::milliseconds interimDelay{0};
  // Set once the request has ended, when the listener would have destroyed its answer
  // writer: every later call is counted instead of touching freed memory.
  bool retired = false;
  int callsAfterRetired = 0;

 private:
  void touch() {
    if (retired) ++callsAfterRetired;
  }

  HeaderMap header_;
  bool finalWritten_ = false;
  bool aborted_ = false;
  bool takenOver_ = false;
};

// Records the outgoing request and answers from a script.
class FakeTransport : public RoundTripper {
 public:
  FakeTransport() {
    answer.status = 200;
    answer.contentLength = 0;
  }

  asio::awaitable<Result<Answer>> roundTrip(OutgoingRequest& req, InterimCallback interim) override {
    ++calls;
    seen = req;
    for (auto& [code, h] : interimAnswers) {
      auto r = co_await interim(code, h);
      if (!r.ok()) co_return r.error();
    }
    if (readRequestBody && req.body) {
      char buf[64];
      while (true) {
        auto r = co_await req.body->read(buf);
        if (!r.ok()) break;
        sentBody.append(buf, *r);
      }
      if (req.trailer) trailerAfterBody = *req.trailer;
    }
    if (failure) co_return *failure;
    Answer a = answer;
    if (!a.body) a.body = std::make_shared<FakeBody>();
    co_return a;
  }

  int calls = 0;
  std::optional<OutgoingRequest> seen;
  std::vector<std::pair<int, HeaderMap>> interimAnswers;
  bool readRequestBody = false;
  std::string sentBody;
  std::optional<HeaderMap> trailerAfterBody;
  std::optional<Error> failure;
  Answer answer;
};

// Runs one coroutine to its end on a fresh io_context (on a strand, as connections do);
// rethrows what escaped it.
template <class MakeAwaitable>
void runCoroutine(MakeAwaitable make, asio::io_context* ioIn = nullptr) {
  asio::io_context local;
  asio::io_context& io = ioIn ? *ioIn : local;
  std::exception_ptr fault;
  bool done = false;
  asio::co_spawn(asio::make_strand(io), make(), [&](std::exception_ptr e) {
    fault = e;
    done = true;
  });
  io.run();
  if (!done) throw std::runtime_error("coroutine did not finish");
  if (fault) std::rethrow_exception(fault);
}

// A request as the listener would hand it over, from a client at 192.0.2.7.
inline InboundRequest makeRequest(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  InboundRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto u = parseRequestTarget(r.target, r.method == "CONNECT");
  if (!u.ok()) throw std::runtime_error("bad test target: " + u.error().text());
  r.url = u.value();
  r.proto = "HTTP/1.1";
  for (auto& [n, v] : headers) r.header.add(n, v);
  r.host = "client-named.example";
  r.body = std::make_shared<FakeBody>();
  r.remoteAddr = "192.0.2.7:4711";
  r.cancel = CancelSignal::make();
  return r;
}

// Serves one request through `handler` on a fresh io_context.
inline void serveOnce(Handler& handler, AnswerWriter& w, InboundRequest& r) {
  runCoroutine([&]() { return handler.serve(w, r); });
}

}  // namespace quorvia::test
