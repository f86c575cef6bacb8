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

// The key is worked out by the compiler for names in the code and in a few loads for names
// read off the wire: both must give the same number, whatever the length and the bytes next
// to the letters' range.
TEST(FieldNames, KeyAtRunTimeIsTheCompilersKey) {
  const std::string bytes = "@AZ[`az{\x80\xc1\xdaq-0\x7f\x01";
  for (std::size_t len = 0; len <= 17; ++len) {
    for (std::size_t start = 0; start < bytes.size(); ++start) {
      std::string name;
      for (std::size_t i = 0; i < len; ++i) name.push_back(bytes[(start + i * 5) % bytes.size()]);
      std::uint64_t expected = static_cast<std::uint64_t>(len) << 56;
      for (std::size_t i = 0; i < std::min<std::size_t>(len, 7); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        expected |= static_cast<std::uint64_t>(c >= 'A' && c <= 'Z' ? c + 0x20 : c) << (8 * i);
      }
      EXPECT_EQ(fieldKey(name), expected) << len << " from " << start;
    }
  }
}

// A field's name is taken for a token without a look at its bytes when it is a well-known
// one: that must hold for every spelling that finds a well-known id, and for none other.
TEST(FieldNames, WellKnownIdMeansTokenName) {
  std::vector<std::string> names = {"Content\rLength", "Content-Length\r", "Content-L\x05ngth",
                                    "Sec-Websocket-Extension\x13", "\x14" "e", "Content-Typ\xc5",
                                    "X-Custom", "Trailer:Expires", "Host name", "Ho\x13t"};
  for (std::size_t i = 1; i < kFieldNames.size(); ++i) {
    std::string upper(kFieldNames[i]), lower(kFieldNames[i]);
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    for (auto& c : lower) c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
    names.insert(names.end(), {std::string(kFieldNames[i]), upper, lower});
  }
  for (const auto& n : names) {
    HeaderMap h;
    h.addRaw(n, "v");
    EXPECT_EQ(h.fields()[0].tokenName(), isToken(n)) << n;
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

  // The in-place sort agrees, also for names that share their first eight bytes, that begin
  // with another name, or that hold bytes above 0x7F.
  for (auto n : {"Content-Type", "X-A-B", "Content-Lengths", "Ab", "Content-"}) h.add(n, "v");
  h.addRaw("\xe9t\xe9 x", "v");
  h.addRaw("\xe9t\xe9", "v");
  std::vector<const HeaderMap::Field*> inPlace(h.size());
  h.sortedInto(inPlace);
  std::vector<std::string> inPlaceNames, stableNames;
  for (const auto* f : inPlace) inPlaceNames.emplace_back(f->name);
  for (const auto* f : h.sorted()) stableNames.emplace_back(f->name);
  EXPECT_EQ(inPlaceNames, stableNames);
  EXPECT_EQ(inPlaceNames.size(), 13u);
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

// A map of a few fields is searched by a scan, a larger one through an index: the same
// operations must leave the same fields, in the same order, found by the same lookups, either
// way. Each case runs on an empty map and again behind enough distinct filler names that the
// index is in use from the first operation on.
TEST(HeaderMap, OrderAndLookupsAlikeSmallAndLarge) {
  enum Op { kAdd, kSet, kDel, kRaw, kSetValues };
  struct Step {
    Op op;
    std::string name, value;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Expected fields in order: stored name, then its values joined by "|".
    std::vector<std::pair<std::string, std::string>> fields;
    // Lookups: name asked, expected first value ("-" when absent).
    std::vector<std::pair<std::string, std::string>> lookups;
  };
  const Case cases[] = {
      {"case variants of one name",
       {{kAdd, "x-a", "1"}, {kAdd, "X-A", "2"}, {kAdd, "x-A", "3"}},
       {{"X-A", "1|2|3"}},
       {{"x-a", "1"}, {"X-A", "1"}, {"x-A", "1"}}},
      {"interleaved names",
       {{kAdd, "b", "1"}, {kAdd, "a", "2"}, {kAdd, "B", "3"}, {kAdd, "c", "4"}, {kAdd, "A", "5"}},
       {{"B", "1|3"}, {"A", "2|5"}, {"C", "4"}},
       {{"a", "2"}, {"c", "4"}, {"d", "-"}}},
      {"delete then re-add goes to the end",
       {{kAdd, "x-one", "1"}, {kAdd, "x-two", "2"}, {kDel, "X-ONE", ""}, {kAdd, "X-One", "3"}},
       {{"X-Two", "2"}, {"X-One", "3"}},
       {{"x-one", "3"}, {"x-two", "2"}}},
      {"set on an existing name keeps its place",
       {{kAdd, "x-p", "1"}, {kAdd, "x-q", "2"}, {kAdd, "x-p", "3"}, {kSet, "X-P", "4"}},
       {{"X-P", "4"}, {"X-Q", "2"}},
       {{"x-p", "4"}}},
      {"well-known names in any spelling",
       {{kAdd, "CONTENT-type", "a"}, {kAdd, "content-TYPE", "b"}, {kDel, "Content-Type", ""},
        {kAdd, "set-cookie", "c"}, {kSetValues, "SET-COOKIE", ""}},
       {},
       {{"Content-Type", "-"}, {"Set-Cookie", "-"}}},
      {"names alike in their first seven bytes and their length",
       {{kAdd, "x-abcde-1", "1"}, {kAdd, "x-abcde-2", "2"}, {kAdd, "X-ABCDE-1", "3"}},
       {{"X-Abcde-1", "1|3"}, {"X-Abcde-2", "2"}},
       {{"x-abcde-2", "2"}, {"x-abcde-3", "-"}}},
      {"non-canonical spellings are their own fields, found case-blind in order",
       {{kRaw, "foo bar", "1"}, {kRaw, "Foo Bar", "2"}, {kRaw, "foo bar", "3"}, {kAdd, "FOO BAR", "4"}},
       {{"foo bar", "1|3|4"}, {"Foo Bar", "2"}},
       {{"FOO BAR", "1"}, {"Foo Bar", "1"}}},
      {"bytes that only look like case variants",
       {{kAdd, "x@", "1"}, {kAdd, "x`", "2"}, {kAdd, "z\xc1", "3"}, {kAdd, "Z\xe1", "4"}},
       {{"x@", "1"}, {"X`", "2"}, {"z\xc1", "3"}, {"Z\xe1", "4"}},
       {{"X@", "1"}, {"x`", "2"}, {"Z\xc1", "3"}, {"z\xe1", "4"}}},
      {"a removed name leaves the others findable",
       {{kAdd, "k1", "1"}, {kAdd, "k2", "2"}, {kAdd, "k3", "3"}, {kDel, "k2", ""}, {kAdd, "k4", "4"}},
       {{"K1", "1"}, {"K3", "3"}, {"K4", "4"}},
       {{"k1", "1"}, {"k2", "-"}, {"k3", "3"}, {"k4", "4"}}},
  };
  auto run = [](const Case& c, std::size_t filler) {
    SCOPED_TRACE(std::string(c.what) + ", filler " + std::to_string(filler));
    HeaderMap h;
    for (std::size_t i = 0; i < filler; ++i) h.add("filler-" + std::to_string(i), "f");
    for (const auto& s : c.steps) {
      switch (s.op) {
        case kAdd: h.add(s.name, s.value); break;
        case kSet: h.set(s.name, s.value); break;
        case kDel: h.del(s.name); break;
        case kRaw: h.addRaw(s.name, s.value); break;
        case kSetValues: h.setValues(s.name, {}); break;
      }
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : h) {
      if (f.name.starts_with("Filler-")) continue;
      std::string joined;
      for (auto v : f.values) joined += (joined.empty() ? "" : "|") + std::string(v);
      got.emplace_back(f.name, joined);
    }
    EXPECT_EQ(got, c.fields);
    EXPECT_EQ(h.size(), filler + c.fields.size());
    for (const auto& [name, first] : c.lookups) {
      EXPECT_EQ(h.has(name) ? std::string(h.get(name)) : "-", first) << name;
    }
    for (std::size_t i = 0; i < filler; ++i) EXPECT_TRUE(h.has("FILLER-" + std::to_string(i)));
  };
  for (const auto& c : cases) {
    run(c, 0);
    run(c, 40);
  }
}

TEST(HeaderMap, ManyDistinctNamesAndLongRemovalLists) {
  // Grows far past the index's start, shrinks below it again by one long removal list, and
  // grows again: every lookup agrees with the order of adding.
  HeaderMap h;
  const int n = 5000;
  for (int i = 0; i < n; ++i) h.add("n" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < n; i += 7) h.add("N" + std::to_string(i), "again");
  ASSERT_EQ(h.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(h.fields()[1234].name, "N1234");
  EXPECT_THAT(*h.values("n14"), ::testing::ElementsAre("14", "again"));
  EXPECT_FALSE(h.has("n5000"));

  std::vector<std::string> names;
  for (int i = 10; i < n; ++i) names.push_back("N" + std::to_string(i));
  names.push_back("absent");
  const std::vector<std::string_view> views(names.begin(), names.end());
  h.delAll(fieldBit(FieldId::kVia), views);
  ASSERT_EQ(h.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.fields()[i].name, "N" + std::to_string(i));
  EXPECT_FALSE(h.has("n10"));

  for (int i = 0; i < 100; ++i) h.add("m" + std::to_string(i), "x");
  h.add("n3", "more");
  EXPECT_THAT(*h.values("N3"), ::testing::ElementsAre("3", "more"));
  EXPECT_EQ(h.fields().back().name, "M99");
  HeaderMap copy = h;
  HeaderMap moved = std::move(h);
  EXPECT_EQ(copy.get("m42"), "x");
  EXPECT_EQ(moved.get("M42"), "x");
  EXPECT_TRUE(h.empty());
  h.add("m42", "fresh");  // a moved-from map starts over
  EXPECT_EQ(h.get("M42"), "fresh");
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
  // Every byte value at every place of values short and long: they are checked a word at a
  // time, the end of a long one as its last eight bytes.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t size : {3u, 8u, 12u, 21u}) {
      for (std::size_t at : {0u, 2u, 5u, 7u, 8u, 11u, 13u, 20u}) {
        if (at >= size) continue;
        std::string v(size, 'x');
        v[at] = static_cast<char>(c);
        EXPECT_EQ(isValidHeaderValue(v), isHeaderValueByte(static_cast<unsigned char>(c)))
            << c << " at " << at << " of " << size;
      }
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
