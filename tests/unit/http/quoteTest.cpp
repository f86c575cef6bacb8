#include "http/quote.h"

#include <gtest/gtest.h>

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
