/*
 * Opens a tunnel through an HTTP proxy. openConnectTunnel() races exchange(), which writes the
 * text from connectRequest() and reads the answer head, against the request's cancellation. Both
 * outcomes come back as a Result, and the stream stays open for the caller to use or close.
 */
#include "upstream/connectTunnel.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "upstream/cancelWait.h"
#include "upstream/wire/answerHead.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

using namespace asio::experimental::awaitable_operators;

std::string connectRequest(std::string_view target, std::string_view proxyAuthorization) {
  std::string r;
  r.reserve(96 + 2 * target.size() + proxyAuthorization.size());
  r.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(target).append("\r\n");
  r.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  if (!proxyAuthorization.empty()) r.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
  r.append("\r\n");
  return r;
}

namespace {

asio::awaitable<Result<void>> exchange(std::shared_ptr<ByteStream> s, std::string target,
                                       std::string proxyAuthorization) {
  // Held in the coroutine's frame, so the bytes stay alive while the write is suspended.
  const std::string req = connectRequest(target, proxyAuthorization);
  if (auto w = co_await s->writeAll(req); !w) co_return w.error();

  // A buffer of the exchange's own: whatever the proxy sent behind its head goes with it.
  BufferedReader reader(s, 4096);
  HeadReadOptions opt;
  opt.method = "CONNECT";
  opt.interimAnswers = false;
  opt.limits.maxHeadBytes = 0;
  auto head = co_await readAnswerHead(reader, opt);
  if (!head) {
    if (head.error().is(ErrorKind::Eof)) co_return Error::unexpectedEof();
    co_return head.error();
  }
  // Other success codes, such as 204, count as a refusal too.
  if (head->answer.status != 200) {
    if (!head->reasonGiven) co_return Error("unknown status code");
    co_return Error(head->answer.reason);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> openConnectTunnel(std::shared_ptr<ByteStream> s, std::string target,
                                                std::string proxyAuthorization,
                                                std::shared_ptr<CancelSignal> cancel) {
  // A signal that has already fired ends the call before a byte is written.
  if (cancel && cancel->fired()) co_return cancel->reason();
  // The cancellation ends the exchange's pending read or write by asio's cancellation; `||`
  // returns only once the exchange has ended.
  auto r = co_await (exchange(s, std::move(target), std::move(proxyAuthorization)) || untilCanceled(cancel));
  // Index 0 is the exchange, 1 the cancellation. The signal is checked again because it may fire
  // just as the exchange completes; cancellation then wins, even over an opened tunnel.
  if (r.index() == 1 || (cancel && cancel->fired())) co_return cancel->reason();
  co_return std::move(std::get<0>(r));
}

}  // namespace quorvia
