/*
 * Logs the error before awaiting the 502, so a throwing status write cannot lose it.
 */
#include "forwarding/proxyError.h"

#include "common/logInit.h"

namespace quorvia {

asio::awaitable<void> reportProxyError(AnswerWriter& w, const Error& e) {
  Printf("http: proxy error: " + e.text());
  co_await w.writeStatus(502);
}

}  // namespace quorvia
