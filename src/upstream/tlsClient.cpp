/*
 * Prepares the client TLS context and runs handshakes, turning their failures into readable
 * errors. The overload for socket streams wraps its stream in a TlsSession and hands it to the
 * general one, which sets the name check and the verify callback before the handshake starts. The
 * callback stores the server certificate's names in a LeafNames that lives in the coroutine frame
 * and is reached through the SSL object's app data. After a failure, the certificate verdict is
 * looked at first, then a local close, then the end of the stream.
 */
#include "upstream/tlsClient.h"

#include "common/strandCheck.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvia {

TlsClientConfig::TlsClientConfig() : ctx_(asio::ssl::context::tls_client) {
  SSL_CTX* c = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_default_verify_paths(c);
  // The default for sessions made from this context; tlsHandshake sets the same mode again on each
  // session to add its callback.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
}

namespace {

std::string asn1Text(const ASN1_STRING* s) {
  // Built from pointer and length, so a zero byte inside the name does not cut it short.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string ipText(const ASN1_OCTET_STRING* s) {
  const unsigned char* d = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  if (n == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(d, d + 4, b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (n == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(d, d + 16, b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  // An address entry is 4 or 16 bytes long; any other length still shows up in the error text, as
  // a question mark.
  return "?";
}

// The DNS names and IP addresses a certificate names in its subject alternative names.
void certNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  if (!cert) return;
  // Returns a decoded copy that belongs to this function: the strings are copied out of it before
  // it is freed below. Null means there are no usable alternative names, and both lists stay as
  // they were.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) dns.push_back(asn1Text(g->d.dNSName));
    if (g->type == GEN_IPADD) ips.push_back(ipText(g->d.iPAddress));
  }
  GENERAL_NAMES_free(names);
}

std::string joinNames(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The names of the server's own certificate, noted while it is verified: a handshake that
// fails verification keeps no peer certificate to look at afterwards.
struct LeafNames {
  // The callback can run more than once for the same certificate; this keeps its names from being
  // listed twice.
  bool seen = false;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

int noteLeafNames(int preverifyOk, X509_STORE_CTX* ctx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* names = ssl ? static_cast<LeafNames*>(SSL_get_app_data(ssl)) : nullptr;
  // Depth 0 is the server's own certificate; issuers further up the chain have higher depths.
  if (names && !names->seen && X509_STORE_CTX_get_error_depth(ctx) == 0) {
    names->seen = true;
    certNames(X509_STORE_CTX_get_current_cert(ctx), names->dns, names->ips);
  }
  // The verdict passes through unchanged: the callback only observes.
  return preverifyOk;
}

std::string verifyText(long result, const LeafNames& names, std::string_view host, bool isIp) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const auto& dns = names.dns;
      const auto& ips = names.ips;
      // The lists are kept apart because an address is matched against IP entries only: a
      // certificate with DNS names alone gets the "any IP SANs" text when the host is an address.
      if (isIp) {
        if (ips.empty()) {
          return "x509: cannot validate certificate for " + std::string(host) +
                 " because it doesn't contain any IP SANs";
        }
        return "x509: certificate is valid for " + joinNames(ips) + ", not " + std::string(host);
      }
      if (dns.empty()) {
        return "x509: certificate is not valid for any names, but wanted to match " + std::string(host);
      }
      return "x509: certificate is valid for " + joinNames(dns) + ", not " + std::string(host);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    // Other verdicts keep OpenSSL's own wording.
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

}  // namespace

asio::awaitable<Result<void>> tlsHandshake(const TlsSession& s, std::string_view hostIn) {
  // A copy of its own, because the dots at the end are removed for SNI and matching ("a.test."
  // becomes "a.test") and the C calls need a terminated string.
  std::string host(hostIn);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::error_code aec;
  asio::ip::make_address(host, aec);
  bool isIp = !aec;

  SSL* ssl = s.ssl;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must stand for a whole label: "*.a.test" can match, "f*.a.test" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // SNI lets the server choose its certificate; the next call is what makes verification compare
    // the name.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }

  LeafNames names;
  SSL_set_app_data(ssl, &names);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, noteLeafNames);
  auto ec = co_await s.handshake();
  // The SSL object outlives this frame, so the pointer to names must not stay in it. The callback
  // remains installed and does nothing but pass the verdict on when it finds null.
  SSL_set_app_data(ssl, nullptr);
  if (!ec) co_return Result<void>{};
  // Read before ec is interpreted, since ec would only say that verification failed, not why.
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    co_return Error("tls: failed to verify certificate: " + verifyText(vr, names, host, isIp));
  }
  // A close from our side also surfaces as some I/O error; the flag tells it apart from a failure
  // of the peer.
  if (s.closed()) co_return Error("tls: use of closed network connection", ErrorKind::Closed);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Error::eof();
  co_return Error("tls: " + reasonOf(ec));
}

asio::awaitable<Result<void>> tlsHandshake(TlsStream& s, std::string_view host) {
  QUORVIA_ASSERT_STRAND(s.strand());
  TlsSession session;
  session.ssl = s.socket().native_handle();
  session.handshake = [&s]() -> asio::awaitable<std::error_code> {
    // as_tuple delivers the error as a value instead of an exception, so the general handshake
    // goes on to clear the app data and read the verdict.
    auto [ec] = co_await s.socket().async_handshake(asio::ssl::stream_base::client,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  session.closed = [&s] { return s.closed(); };
  co_return co_await tlsHandshake(session, host);
}

}  // namespace quorvia
