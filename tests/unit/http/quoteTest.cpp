#include "http/quote.h"

#include <gtest/gtest.h>

#include "support/escapedByte.h"

namespace quorvia {
namespace {

TEST(Quote, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // bytes that are not valid UTF-8, one escape per byte
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                    // cut short
      {"\xe2\x80z", R"("\xe2\x80z")"},             // cut short before an ASCII byte
      {"\xc0\x80", R"("\xc0\x80")"},               // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xbf", R"("\x80\xbf")"},               // stray continuation bytes
      // printable non-ASCII stays
      {"héllo 世界 😀 e\u0301 €", "\"héllo 世界 😀 e\u0301 €\""},
      // non-printable non-ASCII: format, separators other than the ASCII space, controls,
      // private use, unassigned
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u3000", R"("\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& r : rows) EXPECT_EQ(quote(r.in), r.out) << r.out;
}

}  // namespace
}  // namespace quorvia

namespace quorvia {
namespace {

using test::escapedByte;

TEST(LogText, EveryControlByteAndInvalidUtf8IsEscapedPrintableTextIsNot) {
  std::vector<unsigned char> bytes;
  for (unsigned b = 0; b < 0x20; ++b) bytes.push_back(static_cast<unsigned char>(b));
  for (unsigned char b : {0x7F, 0x80, 0xC3, 0xFF}) bytes.push_back(b);  // DEL, then not UTF-8
  for (unsigned char b : bytes) {
    const std::string in = std::string("a") + static_cast<char>(b) + "z";
    SCOPED_TRACE(static_cast<int>(b));
    EXPECT_EQ(logText(in), "a" + escapedByte(b) + "z");
    EXPECT_EQ(logQuote(in), "\"a" + escapedByte(b) + "z\"");
  }
  // Quotes and backslashes need no escape outside quotes: a text holding quoted parts (an
  // error text, say) keeps them exactly.
  const std::string quoted = R"(malformed HTTP status code "a\x00b\"")";
  EXPECT_EQ(logText(quoted), quoted);
  EXPECT_EQ(logQuote(R"(a"b\c)"), quote(R"(a"b\c)"));
  EXPECT_EQ(logText("héllo 世界 \u00ad"), "héllo 世界 \\u00ad");
  EXPECT_EQ(logText("line\r[quorvia-proxy]2027/01/01 00:00:00 fake.cpp:1: forged"),
            "line\\r[quorvia-proxy]2027/01/01 00:00:00 fake.cpp:1: forged");
}

TEST(LogText, CutAfterTheFirstKibibyteOfTheEscapedForm) {
  struct Row {
    const char* what;
    std::string in;
    std::string text;    // logText
    std::string quoted;  // logQuote
  };
  const std::string k(1024, 'k');
  const std::string less(1023, 'k');
  const Row rows[] = {
      {"at the limit: unchanged", k, k, "\"" + k + "\""},
      {"one over", k + "!", k + " ... [1 bytes left out]", "\"" + k + "\" ... [1 bytes left out]"},
      {"a mebibyte", k + std::string(1048576 - 1024, 'x'), k + " ... [1047552 bytes left out]",
       "\"" + k + "\" ... [1047552 bytes left out]"},
      // An escape is never split: the byte whose escape does not fit is left out whole.
      {"escape across the limit", less + "\x1b", less + " ... [1 bytes left out]",
       "\"" + less + "\" ... [1 bytes left out]"},
      {"escapes count at their escaped size", std::string(256, '\x01') + "tail",
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x01";
         return s + " ... [4 bytes left out]";
       }(),
       [] {
         std::string s = "\"";
         for (int i = 0; i < 256; ++i) s += "\\x01";
         return s + "\" ... [4 bytes left out]";
       }()},
      {"a quote's own escapes count too", std::string(600, '"'),
       std::string(600, '"'),
       "\"" + [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\\\"";
         return s;
       }() + "\" ... [88 bytes left out]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(logText(r.in), r.text);
    EXPECT_EQ(logQuote(r.in), r.quoted);
  }
}

}  // namespace
}  // namespace quorvia
