#include "upstream/transport.h"

#include "http/byteClasses.h"
#include "http/quote.h"
#include "http/url.h"
#include "upstream/connPool.h"
#include "upstream/proxyDialer.h"
#include "upstream/upstreamConn.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

Transport::Transport(TransportLimits limits) : Transport(limits, TransportOptions{}) {}

Transport::Transport(TransportLimits limits, TransportOptions options)
    : limits_(limits), proxy_(std::move(options.proxy)),
      tls_(std::make_shared<TlsClientConfig>()) {
  auto dialer = options.dialer;
  if (!dialer && proxy_) {
    dialer = std::make_shared<ProxyDialer>(limits_.dialLimits(), tls_, std::move(options.resolve));
  } else if (!dialer) {
    dialer = std::make_shared<DirectDialer>(limits_.dialLimits(), tls_, std::move(options.resolve));
  }
  pool_ = std::make_shared<ConnPool>(limits_, std::move(dialer));
}

// Connections hold the pool by shared_ptr too, so dropping pool_ alone need not destroy it.
Transport::~Transport() { pool_->closeAllIdle(); }

std::size_t Transport::idleCount() const { return pool_->idleCount(); }
std::size_t Transport::connCount(const std::string& key) const { return pool_->connCount(key); }

namespace {

Error clientError(std::string text) { return Error(std::string(kClientPrefix) + text); }

// Checks made before anyone is contacted.
std::optional<Error> checkRequest(const OutgoingRequest& req) {
  const bool isHttp = req.url.scheme == "http" || req.url.scheme == "https";
  if (isHttp) {
    for (const auto& f : req.header) {
      if (!f.tokenName()) return clientError("invalid header field name " + quote(f.name));
      for (const auto& v : f.values) {
        if (!isValidHeaderValue(v)) return clientError("invalid header field value for " + quote(f.name));
      }
    }
  }
  if (!isHttp) return Error("unsupported protocol scheme " + quote(req.url.scheme));
  if (!req.method.empty() && !isToken(req.method)) return clientError("invalid method " + quote(req.method));
  if (req.url.host.empty()) return Error("http: no Host in request URL");
  return std::nullopt;
}

// Method names are compared exactly, and an empty one counts as GET. PUT or DELETE qualifies only
// with one of the two key headers.
bool idempotent(const OutgoingRequest& req) {
  const auto& m = req.method;
  if (m.empty() || m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return req.header.has("Idempotency-Key") || req.header.has("X-Idempotency-Key");
}

// The repeat rule: only failures on a reused connection, only requests without a body.
bool shouldRepeat(const OutgoingRequest& req, bool reused, const Error& err, const ExchangeReport& rep) {
  // This also bounds the loop in roundTrip: a failure on a fresh connection is final.
  if (!reused || req.body) return false;
  if (err.is(ErrorKind::Canceled) || err.is(ErrorKind::Timeout)) return false;
  // No byte went out, so even a POST may be repeated. After that, a GET whose connection ended
  // before the first answer byte is repeated, a POST without a key header is not.
  if (rep.nothingWritten) return true;
  return idempotent(req) && (rep.readBeforeAnswer || err.is(ErrorKind::ServerClosedIdle));
}

}  // namespace

Result<ConnectMethod> Transport::connectMethodFor(const OutgoingRequest& req) const {
  ConnectMethod cm;
  bool httpProxy = false;
  if (proxy_) {
    if (auto p = proxy_(req)) {
      cm.proxy = *p;
      auto pu = parseUrl(*p);
      httpProxy = pu.ok() && (pu->scheme == "http" || pu->scheme == "https");
    }
  }
  cm.scheme = req.url.scheme;
  // Behind an HTTP proxy every http target shares the connections to the proxy.
  if (!(httpProxy && cm.scheme == "http")) {
    // Two http targets behind an HTTP proxy thus get the same empty address, while an https
    // target, or a proxy text that does not parse, keeps the target's own.
    auto addr = targetAddress(req.url);
    if (!addr.ok()) return addr.error();
    cm.address = std::move(addr.value());
  }
  cm.webSocket = isWebSocketRequest(req.header);
  return cm;
}

// Every failure leaves through one exit, and what needs no suspension is done outside: a
// coroutine's frame holds every local and every awaited result of its body at once, and a
// frame of more than about a kilobyte is never recycled, so it would cost a heap call on
// every request.
asio::awaitable<Result<Answer>> Transport::roundTrip(OutgoingRequest& req, InterimCallback interim) {
  std::optional<Error> failure = checkRequest(req);
  while (!failure) {
    // Tested on every pass, so a request cancelled between tries borrows no further connection.
    if (req.cancel && req.cancel->fired()) {
      failure = req.cancel->reason();
      break;
    }
    auto cm = connectMethodFor(req);
    if (!cm.ok()) {
      failure = std::move(cm).error();
      break;
    }
    auto conn = co_await pool_->getConn(cm.value(), req.cancel);
    if (!conn.ok()) {
      failure = std::move(conn).error();
      break;
    }
    auto c = std::move(conn.value());
    // Read before the exchange, which may hand the connection back to the pool for another
    // request.
    const bool reused = c->reused();

    ExchangeReport rep;
    auto res = co_await c->exchange(req, interim, rep);
    if (res.ok() || !shouldRepeat(req, reused, res.error(), rep)) co_return res;
  }
  // Reached only when the current pass ran no exchange, so no connection has taken charge of the
  // body.
  if (req.body) (void)co_await req.body->close();
  co_return std::move(*failure);
}

}  // namespace quorvia
