/*
 * Runs parseFieldLines over lists of header lines already split from their line ends and compares
 * the resulting HeaderMap, or the error text, with a table. The cases cover how names are
 * normalised, how repeated fields and folded lines are merged, and which bytes make a line
 * malformed. Each case starts with an empty map, so nothing carries over from one to the next.
 */
#include "codec/fieldLines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvia {
namespace {

TEST(FieldLines, Table) {
  // Not every odd name is an error: "Bad Name" is kept as written and a line with an empty name is
  // dropped, while "X(A)" fails the whole parse.
  struct Case {
    std::vector<std::string_view> lines;
    std::string error;
    std::vector<std::pair<std::string, std::string>> fields;  // name, joined values
  } cases[] = {
      {{"content-type: text/plain", "X-Multi: a", "x-multi: b"}, "",
       {{"Content-Type", "text/plain"}, {"X-Multi", "a|b"}}},
      {{"X-Cont: first", " second", "\tthird  "}, "", {{"X-Cont", "first second third"}}},
      // Continuations of white space alone leave no blank at the end of the value.
      {{"X-A: one", " ", "\t", "X-B: two", "  ", " three"}, "", {{"X-A", "one"}, {"X-B", "two three"}}},
      {{"Bad Name: kept"}, "", {{"Bad Name", "kept"}}},
      {{": empty name", "X-A: 1"}, "", {{"X-A", "1"}}},
      {{"X-Empty:", "X-Tab:\tv\t"}, "", {{"X-Empty", ""}, {"X-Tab", "v"}}},
      {{" X-A: 1"}, "malformed MIME header initial line:  X-A: 1", {}},
      {{"X-A 1"}, "malformed MIME header line: X-A 1", {}},
      {{"X(A): 1"}, "malformed MIME header line: X(A): 1", {}},
      {{"X-A: a\x01z"}, "malformed MIME header line: X-A: a\x01z", {}},
      {{"X-A: a\x7fz"}, "malformed MIME header line: X-A: a\x7fz", {}},
      {{"X-A: caf\xc3\xa9"}, "", {{"X-A", "caf\xc3\xa9"}}},
      // A CR left over from a CR CR LF line end is a control byte like any other.
      {{"X-A: 1\r"}, "malformed MIME header line: X-A: 1\r", {}},
      {{"X-A: 1", " 2\r"}, "malformed MIME header line: X-A: 1 2\r", {}},
      {{"X-A: \r"}, "malformed MIME header line: X-A: \r", {}},
      {{"X-A: 1", "\rX-B: 2"}, "malformed MIME header line: \rX-B: 2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lines[0]));
    HeaderMap h;
    auto r = parseFieldLines(c.lines, h);
    // After a failure only the message is compared; what the map holds by then is left open.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The size counts distinct names, not lines: "X-Multi: a" and "x-multi: b" make one field,
    // joined below as "a|b".
    ASSERT_EQ(h.size(), c.fields.size());
    for (const auto& [name, joined] : c.fields) {
      const auto* vals = h.values(name);
      ASSERT_NE(vals, nullptr) << name;
      std::string j;
      for (const auto& v : *vals) j += (j.empty() ? "" : "|") + std::string(v);
      EXPECT_EQ(j, joined);
    }
  }
}

}  // namespace
}  // namespace quorvia
