#include "http/headerMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/byteClasses.h"
#include "http/fieldNames.h"

namespace quorvia {
namespace {

TEST(HeaderMap, CanonicalNames) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"te", "Te"},
      {"x-", "X-"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"a_b.c1d", "A_b.c1d"},
      {"foo bar", "foo bar"},       // blank: kept as written
      {"foo:bar", "foo:bar"},
      {"f\xc3\xb6o", "f\xc3\xb6o"},  // non-ASCII: kept as written
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(canonicalHeaderName(r.in), r.out) << r.in;
}

TEST(HeaderMap, Operations) {
  HeaderMap h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.values("X"), nullptr);
  EXPECT_EQ(h.get("X"), "");

  h.add("set-cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "Set-Cookie");
  EXPECT_THAT(*h.values("Set-cookie"), ::testing::ElementsAre("a=1", "b=2"));
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  EXPECT_TRUE(h.has("content-TYPE"));

  h.set("Set-Cookie", "c=3");
  EXPECT_THAT(*h.values("set-cookie"), ::testing::ElementsAre("c=3"));
  EXPECT_EQ(h.fields()[0].name, "Set-Cookie");  // keeps its place

  h.set("x-new", "");
  EXPECT_TRUE(h.has("X-New"));  // an empty value is still present
  EXPECT_EQ(h.fields().back().name, "X-New");

  const std::string_view two[] = {"1", "2"};
  h.setValues("via", two);
  EXPECT_EQ(h.values("Via")->size(), 2u);
  h.setValues("via", {});
  EXPECT_FALSE(h.has("Via"));

  HeaderMap copy = h;
  copy.add("Content-Type", "x");
  EXPECT_EQ(h.values("Content-Type")->size(), 1u);  // deep copy

  h.del("SET-COOKIE");
  h.del("absent");
  EXPECT_FALSE(h.has("Set-Cookie"));
  EXPECT_EQ(h.size(), 2u);

  h.addRaw("foo bar", "1");
  h.addRaw("foo bar", "2");
  h.addRaw("Foo bar", "3");  // another spelling is a field of its own
  EXPECT_EQ(h.size(), 4u);
  EXPECT_THAT(*h.values("foo bar"), ::testing::ElementsAre("1", "2"));

  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(HeaderMap, LookupFoldsOnlyAsciiLetters) {
  // Bytes next to the capitals, and bytes whose low seven bits are capitals, are not letters.
  struct Row {
    const char* stored;
    const char* asked;
    bool found;
  } rows[] = {
      {"X-Long-Name-Here", "x-LONG-name-HERE", true},
      {"Ab", "aB", true},
      {"X@", "x`", false},
      {"X[", "x{", false},
      {"Z\xc1", "z\xe1", false},
      {"Content-Type", "Content-Typf", false},
      {"Content-Type", "Content-Typ", false},
  };
  for (const auto& r : rows) {
    HeaderMap h;
    h.addRaw(r.stored, "v");
    EXPECT_EQ(h.has(r.asked), r.found) << r.stored << " / " << r.asked;
  }
}

TEST(FieldNames, KnownNamesIgnoringOnlyAsciiCase) {
  for (std::size_t i = 1; i < kFieldNames.size(); ++i) {
    const auto id = static_cast<FieldId>(i);
    std::string lower(kFieldNames[i]);
    for (auto& c : lower) c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
    EXPECT_EQ(fieldIdOf(kFieldNames[i]), id) << kFieldNames[i];
    EXPECT_EQ(fieldIdOf(lower), id) << lower;
    EXPECT_EQ(canonicalHeaderName(lower), kFieldNames[i]);
  }
  // A byte that only matches with its 0x20 bit set or cleared, at the start and past the
  // seventh byte (in the first and a later word), a length off by one, and lookalikes.
  struct Row {
    const char* name;
    FieldId id;
  } rows[] = {
      {"TRANSFER-ENCODING", FieldId::kTransferEncoding},
      {"Content\rLength", FieldId::kOther},
      {"Content-Length\r", FieldId::kOther},
      {"Content-Lengt", FieldId::kOther},
      {"Content-L\x05ngth", FieldId::kOther},
      {"Content-Lengtx", FieldId::kOther},
      {"Sec-Websocket-Extensionz", FieldId::kOther},
      {"Sec-Websocket-Extension\x13", FieldId::kOther},
      {"SEC-WEBSOCKET-EXTENSIONS", FieldId::kSecWebsocketExtensions},
      {"\x14" "e", FieldId::kOther},  // "Te" with its first byte's case bits wrong
      {"Te", FieldId::kTe},
      {"Content-Typ\xc5", FieldId::kOther},
      {"", FieldId::kOther},
      {"X-Custom", FieldId::kOther},
  };
  for (const auto& r : rows) EXPECT_EQ(fieldIdOf(r.name), r.id) << r.name;
  // A name longer than 255 bytes whose key repeats that of a short one.
  EXPECT_EQ(fieldIdOf("Host" + std::string(256, 'x')), FieldId::kOther);
  EXPECT_EQ(fieldIdOf(std::string("Host") + std::string(252, '-')), FieldId::kOther);
}

TEST(HeaderMap, KnownNamesInAnySpellingAndRemovalBySet) {
  HeaderMap h;
  h.add("content-length", "1");
  h.addRaw("cOnNeCtIoN", "close");  // stored as written, still the same name for lookups
  h.add("X-Other", "x");
  h.add("keep-alive", "timeout=5");
  EXPECT_EQ(h.fields()[0].name, "Content-Length");
  EXPECT_EQ(h.fields()[0].id, FieldId::kContentLength);
  EXPECT_EQ(h.fields()[1].name, "cOnNeCtIoN");
  EXPECT_EQ(h.fields()[1].id, FieldId::kConnection);

  const HeaderMap copy = h;  // the copy keeps the raw spelling
  EXPECT_EQ(copy.fields()[1].name, "cOnNeCtIoN");
  EXPECT_EQ(copy.get("Content-Length"), "1");

  constexpr std::string_view kFixed[] = {"Connection", "Keep-Alive"};
  const std::string_view listed[] = {"x-other", "CONTENT-LENGTH", "absent"};
  h.delAll(fieldBits(kFixed), listed);
  EXPECT_TRUE(h.empty());
}

TEST(HeaderMap, SortedByteOrder) {
  HeaderMap h;
  for (auto n : {"X-B", "Date", "Content-Length", "X-A", "Accept"}) h.add(n, "v");
  h.addRaw("a lower", "v");
  std::vector<std::string> names;
  for (const auto* f : h.sorted()) names.emplace_back(f->name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Accept", "Content-Length", "Date", "X-A", "X-B", "a lower"}));
  // insertion order untouched
  EXPECT_EQ(h.fields()[0].name, "X-B");
}

TEST(HeaderMap, HasToken) {
  struct Row {
    std::vector<std::string> values;
    std::string token;
    bool has;
  } rows[] = {
      {{"keep-alive, Upgrade"}, "upgrade", true},
      {{"close"}, "close", true},
      {{" \tClose\t "}, "close", true},
      {{"keep-alive", "x, CLOSE"}, "close", true},
      {{"closed"}, "close", false},
      {{"clo se"}, "close", false},
      {{"close;x"}, "close", false},
      {{",,"}, "close", false},
      {{"trailers, deflate"}, "trailers", true},
      {{"\xc3\xa9" "close, x"}, "close", false},
      {{""}, "close", false},
  };
  for (const auto& r : rows) {
    HeaderMap h;
    for (const auto& v : r.values) h.add("Connection", v);
    EXPECT_EQ(headerHasToken(h, "connection", r.token), r.has) << r.values.front();
  }
  EXPECT_FALSE(headerHasToken(HeaderMap{}, "Connection", "close"));
}

TEST(HeaderMap, TextsStayPutAndCopiesStandAlone) {
  // Values are views into the map's own bytes: they must survive growth, moves and removal
  // of their field, and a list may be set from the map's own values.
  HeaderMap h;
  h.add("Set-Cookie", "first-value-longer-than-a-small-string");
  const std::string_view kept = h.get("Set-Cookie");
  for (int i = 0; i < 200; ++i) h.add("X-Field-" + std::to_string(i), std::string(40, 'v'));
  for (int i = 0; i < 5; ++i) h.add("set-cookie", "c" + std::to_string(i));
  EXPECT_THAT(*h.values("Set-Cookie"),
              ::testing::ElementsAre("first-value-longer-than-a-small-string", "c0", "c1", "c2",
                                     "c3", "c4"));

  h.setValues("Set-Cookie", *h.values("Set-Cookie"));  // replaced by itself
  h.setValues("Copied", *h.values("Set-Cookie"));
  EXPECT_EQ(h.values("Copied")->size(), 6u);
  h.set("Echo", h.get("Copied"));
  EXPECT_EQ(h.get("Echo"), kept);

  HeaderMap moved = std::move(h);
  moved.del("Set-Cookie");
  EXPECT_EQ(kept, "first-value-longer-than-a-small-string");
  EXPECT_EQ(moved.get("copied"), kept);

  HeaderMap copy = moved;
  moved.clear();
  moved.add("Echo", "other");
  EXPECT_EQ(copy.get("Echo"), "first-value-longer-than-a-small-string");
  EXPECT_EQ(copy.size(), 202u);
  copy = copy;  // NOLINT: self-assignment keeps the map
  EXPECT_EQ(copy.get("X-Field-199"), std::string(40, 'v'));
}

TEST(ByteClasses, Table) {
  const std::string tokenExtra = "!#$%&'*+-.^_`|~";
  const std::string hostExtra = "!$%&'()*+,-.:;=[]_~";
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = std::isalnum(c) && c < 128;
    EXPECT_EQ(isTokenByte(b), alnum || tokenExtra.find(char(c)) != std::string::npos) << c;
    EXPECT_EQ(isHostByte(b), alnum || hostExtra.find(char(c)) != std::string::npos) << c;
    EXPECT_EQ(isHeaderValueByte(b), c == '\t' || (c >= 32 && c != 127)) << c;
  }
  EXPECT_TRUE(isToken("GET"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("GE T"));
  EXPECT_TRUE(isValidHeaderValue("a\tb \xff"));
  EXPECT_FALSE(isValidHeaderValue("a\rb"));
  EXPECT_TRUE(isValidHeaderValue(""));
  // Every byte value at every place of a long value: it is checked a word at a time.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at : {0u, 5u, 7u, 8u, 13u, 20u}) {
      std::string v(21, 'x');
      v[at] = static_cast<char>(c);
      EXPECT_EQ(isValidHeaderValue(v), isHeaderValueByte(static_cast<unsigned char>(c)))
          << c << " at " << at;
    }
  }

  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ab"));
  EXPECT_FALSE(equalsIgnoreCase("\xc3\xa9", "\xc3\x89"));  // ASCII only
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));                 // not letters

  EXPECT_EQ(trimBlanksTabs(" \t a b\t \t"), "a b");
  EXPECT_EQ(trimBlanksTabs("\r a \n"), "\r a \n");
  EXPECT_EQ(trimBlanksTabs(" \t "), "");
}

}  // namespace
}  // namespace quorvia
