// The client's request head without a socket: where the scanner finds its end however the bytes
// arrive, what the parser makes of it, which refusal it earns, and in which order the refusals
// are decided when a head has more than one fault.
#include "codec/requestHeadParser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvia {
namespace {

const std::string EH = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The parsed head as one text: the request's fields, then the header map sorted by name (one
// line per value), then the declared trailer names.
std::string describe(const RequestHead& r) {
  std::string d = r.method + " " + r.target + " " + r.proto + " " + std::to_string(r.protoMajor) +
                  "." + std::to_string(r.protoMinor) + " host=" + r.host +
                  " len=" + std::to_string(r.contentLength) + " close=" + (r.close ? "1" : "0") +
                  " chunked=" + (r.chunked ? "1" : "0") + " preface=" + (r.preface ? "1" : "0") +
                  " ka10=" + (r.wants10KeepAlive ? "1" : "0") + "\n";
  for (const auto* f : r.header.sorted()) {
    for (const auto& v : f->values) d += std::string(f->name) + "=" + std::string(v) + "\n";
  }
  if (r.trailer) {
    for (const auto* f : r.trailer->sorted()) d += "trailer " + std::string(f->name) + "\n";
  }
  return d;
}

std::string refusalName(Refusal r) {
  switch (r) {
    case Refusal::TooLarge: return "TooLarge";
    case Refusal::BadRequest: return "BadRequest";
    case Refusal::NotImplemented: return "NotImplemented";
    case Refusal::VersionNotSupported: return "VersionNotSupported";
    case Refusal::MissingHost: return "MissingHost";
    case Refusal::MalformedHost: return "MalformedHost";
    case Refusal::InvalidHeaderName: return "InvalidHeaderName";
  }
  return "?";
}

// "refused <name>" or the description of the parsed head.
std::string outcome(std::string_view head) {
  auto parsed = parseRequestHead(head);
  if (const auto* refused = std::get_if<Refusal>(&parsed)) return "refused " + refusalName(*refused);
  return describe(std::get<RequestHead>(parsed));
}

TEST(RequestHeadParser, WhatTheHeadGives) {
  struct Case {
    std::string head, parsed;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0 1.0 host= len=0 close=1 chunked=0 preface=0 ka10=0\n"},
      {"GET /p?q=1 HTTP/1.5\r\nHost: h.example\r\n\r\n",
       "GET /p?q=1 HTTP/1.5 1.5 host=h.example len=0 close=0 chunked=0 preface=0 ka10=0\n"},
      // Lines ended by a bare LF.
      {"GET / HTTP/1.1\nHost: x\nX-A: 1\n\n",
       "GET / HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\nX-A=1\n"},
      // An absolute-form target names the host; the "Host" field is then not used for it.
      {"GET http://abs.example/x HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET http://abs.example/x HTTP/1.1 1.1 host=abs.example len=0 close=0 chunked=0 preface=0 "
       "ka10=0\n"},
      {"GET / HTTP/1.1\r\nHost:\r\nx-custom: a\r\n  folded\r\n: skipped\r\nPragma: no-cache\r\n"
       "Connection: Keep-Alive, CLOSE\r\n\r\n",
       "GET / HTTP/1.1 1.1 host= len=0 close=1 chunked=0 preface=0 ka10=0\n"
       "Cache-Control=no-cache\nConnection=Keep-Alive, CLOSE\nPragma=no-cache\nX-Custom=a folded\n"},
      // "Cache-Control" is added only for exactly "no-cache", and never beside one of its own.
      {"GET / HTTP/1.1\r\nHost: x\r\nPragma: no-cache\r\nCache-Control: max-age=0\r\n\r\n",
       "GET / HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\n"
       "Cache-Control=max-age=0\nPragma=no-cache\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nPragma: No-Cache\r\n\r\n",
       "GET / HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\nPragma=No-Cache\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=5 close=0 chunked=0 preface=0 ka10=0\nContent-Length=5\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:  7 \r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=7 close=0 chunked=0 preface=0 ka10=0\nContent-Length=7\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=9223372036854775807 close=0 chunked=0 preface=0 ka10=0\n"
       "Content-Length=9223372036854775807\n"},
      // An empty length counts as none, and the field goes.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\n"},
      // HTTP/1.0: "Transfer-Encoding" is dropped unread, the length frames the body.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n"
       "Content-Length: 2\r\n\r\n",
       "POST / HTTP/1.0 1.0 host= len=2 close=0 chunked=0 preface=0 ka10=1\n"
       "Connection=keep-alive\nContent-Length=2\n"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET / HTTP/1.0 1.0 host= len=0 close=1 chunked=0 preface=0 ka10=1\n"
       "Connection=keep-alive, close\n"},
      {"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nTrailer: x-sum, X-Other\r\n\r\n",
       "POST /up HTTP/1.1 1.1 host=x len=-1 close=0 chunked=1 preface=0 ka10=0\n"
       "trailer X-Other\ntrailer X-Sum\n"},
      // A "Trailer" field that names nothing declares nothing, and still leaves the map.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: , ,\r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=-1 close=0 chunked=1 preface=0 ka10=0\n"},
      // Both framings at once: the chunked coding wins, and the connection is given up.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.1 1.1 host=x len=-1 close=1 chunked=1 preface=0 ka10=0\n"},
      // Without a chunked body "Trailer" is an ordinary field, whatever it names.
      {"GET / HTTP/1.1\r\nHost: x\r\nTrailer: Content-Length\r\n\r\n",
       "GET / HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\nTrailer=Content-Length\n"},
      {"CONNECT db.example:5432 HTTP/1.1\r\n\r\n",
       "CONNECT db.example:5432 HTTP/1.1 1.1 host=db.example:5432 len=0 close=0 chunked=0 "
       "preface=0 ka10=0\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "OPTIONS * HTTP/1.1 1.1 host=x len=0 close=0 chunked=0 preface=0 ka10=0\n"},
      {"PRI * HTTP/2.0\r\n\r\n", "PRI * HTTP/2.0 2.0 host= len=-1 close=1 chunked=0 preface=1 ka10=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(outcome(c.head), c.parsed);
  }
}

// A head of more lines than are split on the stack: the lines past them are split on in the
// heap, a folded line across the boundary included.
TEST(RequestHeadParser, HeadOfManyLines) {
  for (int fields : {59, 60, 61, 100}) {  // 63, 64, 65 and 104 lines
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < fields; ++i) head += "X-F" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    head += " folded\r\n\r\n";
    auto parsed = parseRequestHead(head);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed)) << fields;
    const auto& r = std::get<RequestHead>(parsed);
    EXPECT_EQ(r.header.size(), static_cast<std::size_t>(fields)) << fields;
    EXPECT_EQ(r.header.get("X-F0"), "v0") << fields;
    EXPECT_EQ(r.header.get("X-F" + std::to_string(fields - 1)), "v" + std::to_string(fields - 1) + " folded")
        << fields;
  }
}

TEST(RequestHeadParser, Refusals) {
  struct Case {
    std::string head, refused;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "MissingHost"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "MalformedHost"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", "InvalidHeaderName"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fz\r\n\r\n", "BadRequest"},
      // A line ended by CR CR LF leaves a CR in the value.
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "NotImplemented"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n",
       "NotImplemented"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", "BadRequest"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n",
       "BadRequest"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: a, trailer\r\n\r\n",
       "BadRequest"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: transfer-encoding\r\n"
       "\r\n",
       "BadRequest"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "VersionNotSupported"},
      {"GET / HTTP/0.9\r\n\r\n", "VersionNotSupported"},
      // The preface only with nothing between its request line and the empty line.
      {"PRI * HTTP/2.0\r\nHost: x\r\n\r\n", "VersionNotSupported"},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", "BadRequest"},
      {"GET /\r\n\r\n", "BadRequest"},
      {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "BadRequest"},
      {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", "BadRequest"},
      {"\r\n", "BadRequest"},
      {"", "BadRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(outcome(c.head), "refused " + c.refused);
  }
}

// A head with several faults gets the refusal of the first rule it breaks: malformed lines,
// then the transfer coding and the length, then version, "Host" and names in that order.
TEST(RequestHeadParser, FirstFaultDecidesTheRefusal) {
  struct Case {
    std::string head, refused;
  } cases[] = {
      {"GET / HTTP/2.0\r\n\r\n", "VersionNotSupported"},
      {"GET / HTTP/2.0\r\nHost: x\r\nHost: y\r\n\r\n", "BadRequest"},
      {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", "NotImplemented"},
      {"GET / HTTP/1.1\r\nHost: a b\r\nTransfer-Encoding: gzip\r\n\r\n", "NotImplemented"},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       "NotImplemented"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\nContent-Length: -1\r\n\r\n", "BadRequest"},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "MissingHost"},
      {"GET / HTTP/1.1\r\nHost: a b\r\nBad Name: v\r\n\r\n", "MalformedHost"},
      // The "Host" value is judged as received, though merging the lengths rewrites the map.
      {"POST / HTTP/1.1\r\nHost: a b\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "MalformedHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(outcome(c.head), "refused " + c.refused);
  }
  EXPECT_EQ(outcome("POST / HTTP/1.1\r\nHost: ok.example\r\nX-A: 1\r\nContent-Length: 5\r\n"
                    "Content-Length: 5\r\nX-B: 2\r\n\r\n"),
            "POST / HTTP/1.1 1.1 host=ok.example len=5 close=0 chunked=0 preface=0 ka10=0\n"
            "Content-Length=5\nX-A=1\nX-B=2\n");
}

TEST(RequestHeadParser, RefusalBytes) {
  auto named = [](const std::string& why) {
    return "HTTP/1.1 400 Bad Request: " + why + EH + "400 Bad Request: " + why;
  };
  struct Case {
    Refusal refusal;
    std::string bytes;
  } cases[] = {
      {Refusal::TooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large" + EH + "431 Request Header Fields Too Large"},
      {Refusal::BadRequest, "HTTP/1.1 400 Bad Request" + EH + "400 Bad Request"},
      {Refusal::NotImplemented, "HTTP/1.1 501 Not Implemented" + EH + "Unsupported transfer encoding"},
      {Refusal::VersionNotSupported,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + EH +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {Refusal::MissingHost, named("missing required Host header")},
      {Refusal::MalformedHost, named("malformed Host header")},
      {Refusal::InvalidHeaderName, named("invalid header name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(refusalName(c.refusal));
    EXPECT_EQ(refusalBytes(c.refusal), c.bytes);
  }
}

TEST(RequestHeadParser, RequestLineJudgedAlone) {
  struct Case {
    std::string line;
    bool valid;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"GET /a?b=c HTTP/1.0", true},
      {"GET * HTTP/1.1", true},
      {"GET http://h.example/ HTTP/1.1", true},
      {"CONNECT h.example:443 HTTP/1.1", true},
      // A well-formed version that is refused later, by the head's checks.
      {"GET / HTTP/9.9", true},
      {"GET  / HTTP/1.1", false},
      {"GET h.example/ HTTP/1.1", false},
      {"G@T / HTTP/1.1", false},
      {"GET / HTTP/1.10", false},
      {"GET / http/1.1", false},
      {"GET /", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(validRequestLine(c.line), c.valid);
  }
}

// Where the scanner stops for `input` fed in `pieces` (sizes of what arrives in turn) into one
// growing buffer; the rest arrives at the end.
std::string scanInPieces(const std::string& input, const std::vector<std::size_t>& pieces) {
  HeadScanner scanner;
  std::string buf;
  std::size_t fed = 0;
  auto feed = [&](std::size_t n) -> std::string {
    buf.append(input, fed, n);
    fed += n;
    switch (scanner.scan(buf)) {
      case HeadScanner::State::Complete: return "complete " + std::to_string(scanner.headSize());
      case HeadScanner::State::BadRequestLine: return "bad request line";
      case HeadScanner::State::NeedMore: return "";
    }
    return "?";
  };
  for (std::size_t n : pieces) {
    if (auto end = feed(std::min(n, input.size() - fed)); !end.empty()) return end;
  }
  if (auto end = feed(input.size() - fed); !end.empty()) return end;
  return "need more";
}

TEST(HeadScanner, SameEndHoweverTheBytesArrive) {
  struct Case {
    std::string input, end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY", "complete 27"},
      {"GET / HTTP/1.1\nHost: x\n\nrest", "complete 24"},
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "complete 18"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "complete 18"},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", "complete 35"},
      // A bad request line is refused without waiting for the rest of the head.
      {"GET /\r\nHost: x\r\n\r\n", "bad request line"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "bad request line"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "need more"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", "need more"},
      {"GET / HTTP/1.1", "need more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(scanInPieces(c.input, {}), c.end);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(scanInPieces(c.input, {cut}), c.end) << "cut at " << cut;
    }
    EXPECT_EQ(scanInPieces(c.input, std::vector<std::size_t>(c.input.size(), 1)), c.end)
        << "byte by byte";
  }
}

}  // namespace
}  // namespace quorvia
