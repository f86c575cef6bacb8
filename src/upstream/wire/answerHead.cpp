#include "upstream/wire/answerHead.h"

namespace quorvia {

namespace {

AnswerHead toAnswerHead(ParsedAnswerHead&& h) {
  AnswerHead out;
  Answer& a = out.answer;
  a.status = h.status;
  a.reason = std::move(h.reason);
  a.proto = std::move(h.proto);
  a.protoMajor = h.protoMajor;
  a.protoMinor = h.protoMinor;
  a.header = std::move(h.header);
  a.contentLength = h.contentLength;
  a.trailer = std::move(h.trailer);
  out.framing = h.framing;
  out.bodyLength = h.bodyLength;
  out.close = h.close;
  out.reasonGiven = h.reasonGiven;
  return out;
}

}  // namespace

asio::awaitable<Result<AnswerHead>> readAnswerHead(BufferedReader& r, const HeadReadOptions& opt,
                                                   HeadReadStatus* status) {
  HeadReadStatus local;
  HeadReadStatus& st = status ? *status : local;
  AnswerHeadParser parser({.method = opt.method,
                           .maxHeadBytes = opt.limits.maxHeadBytes,
                           .interimAnswers = opt.interimAnswers,
                           .maxInterim = opt.limits.maxInterim});
  for (;;) {
    // The parser looks at the bytes where they lie in the reader's buffer.
    const auto avail = r.buffered();
    auto step = parser.parse(std::string_view(avail.data(), avail.size()));
    st.firstByte = parser.sawByte();
    st.interimCount = parser.interimCount();
    if (!step) co_return step.error();
    r.consume(step->consumed);
    if (step->verdict == HeadVerdict::NeedMore) {
      if (auto n = co_await r.fill(); !n) {
        if (n.error().is(ErrorKind::Eof) && parser.sawByte()) co_return Error::unexpectedEof();
        co_return n.error();
      }
      continue;
    }

    ParsedAnswerHead& h = parser.head();
    if (h.status == 100 && opt.continueGate) opt.continueGate->release(ContinueVerdict::SendBody);
    if (h.kind != HeadKind::Interim) {
      if (opt.continueGate) opt.continueGate->release(ContinueVerdict::FinalAnswer);
      co_return toAnswerHead(std::move(h));
    }
    if (opt.interim && *opt.interim) {
      if (auto cr = co_await (*opt.interim)(h.status, h.header); !cr) co_return cr.error();
    }
  }
}

}  // namespace quorvia
