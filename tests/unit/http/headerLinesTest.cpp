/*
 * Checks header serialisation: fields sorted by name, one line per value, names that are not
 * tokens left out.
 */
#include "http/headerLines.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvia {
namespace {

TEST(HeaderLines, AsTheyGoOnTheWire) {
  HeaderMap h;
  // CR and LF each become a blank, hence two between the words; blanks and tabs at the ends are
  // trimmed.
  h.add("X-B", " two\r\nlines \t");
  h.add("X-B", "");
  h.add("A", "\r\n\tv\r");
  h.addRaw("Trailer:X", "kept out");
  h.add("Skip-Me", "x");
  std::string out = "start\r\n";
  appendHeaderLines(out, h, [](std::string_view n) { return n == "Skip-Me"; });
  EXPECT_EQ(out, "start\r\nA: v\r\nX-B: two  lines\r\nX-B: \r\n");

  std::string all;
  appendHeaderLines(all, h);
  EXPECT_EQ(all, "A: v\r\nSkip-Me: x\r\nX-B: two  lines\r\nX-B: \r\n");

  std::string value = "v=";
  appendWireValue(value, "\n a\rb \r");
  EXPECT_EQ(value, "v=a b");
}

}  // namespace
}  // namespace quorvia
