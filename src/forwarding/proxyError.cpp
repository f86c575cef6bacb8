#include "forwarding/proxyError.h"

#include "common/logInit.h"
#include "http/quote.h"

namespace quorvia {

asio::awaitable<void> reportProxyError(AnswerWriter& w, const Error& e) {
  // An error's text carries what the upstream server or the client sent (a header line, a
  // status text, a protocol name): escaped, so that it cannot forge lines or drive a terminal,
  // and cut, so that it cannot flood the log.
  Printf("http: proxy error: " + logText(e.text()));
  co_await w.writeStatus(502);
}

}  // namespace quorvia
