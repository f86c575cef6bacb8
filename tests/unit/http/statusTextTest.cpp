#include "http/statusText.h"

#include <gtest/gtest.h>

#include "http/httpDate.h"

namespace quorvia {
namespace {

TEST(StatusText, Phrases) {
  struct Row {
    int code;
    std::string_view text;
  } rows[] = {
      {100, "Continue"}, {103, "Early Hints"}, {200, "OK"},
      {203, "Non-Authoritative Information"}, {226, "IM Used"}, {304, "Not Modified"},
      {306, ""}, {308, "Permanent Redirect"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"}, {419, ""}, {431, "Request Header Fields Too Large"},
      {502, "Bad Gateway"}, {509, ""}, {511, "Network Authentication Required"},
      {599, ""}, {99, ""}, {0, ""}, {1000, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(statusText(r.code), r.text) << r.code;

  int withPhrase = 0;
  for (int c = 0; c < 1000; ++c) withPhrase += !statusText(c).empty();
  EXPECT_EQ(withPhrase, 62);
}

TEST(StatusText, AllowsBody) {
  for (int c : {100, 101, 150, 199, 204, 304}) EXPECT_FALSE(statusAllowsBody(c)) << c;
  for (int c : {200, 201, 205, 300, 303, 305, 404, 599}) EXPECT_TRUE(statusAllowsBody(c)) << c;
}

TEST(HttpDate, ImfFixdate) {
  using namespace std::chrono;
  struct Row {
    sys_seconds t;
    std::string text;
  } rows[] = {
      {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_seconds{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_days{2026y / December / 15} + 5h + 7min + 3s, "Tue, 15 Dec 2026 05:07:03 GMT"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatHttpDate(r.t), r.text);
  // fractions of a second are cut, not rounded
  EXPECT_EQ(formatHttpDate(sys_seconds{} + 999ms), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace quorvia
