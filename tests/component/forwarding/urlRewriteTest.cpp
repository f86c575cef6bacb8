/*
 * Checks the helpers that rewrite paths, queries, peer addresses and headers for forwarding. The
 * path, query and address tests walk tables of inputs and wanted results, and print the row on a
 * mismatch because the loop then goes on. The header tests fill a HeaderMap, run one helper over
 * it and look at what is left or returned. No state is shared between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forwarding/headerRewrite.h"
#include "forwarding/urlRewrite.h"

namespace quorvia {
namespace {

// Each member is a pair, escaped form first and decoded form second, so a row pins both results of
// one join.
struct JoinRow {
  PathForms target, client, want;
};

// Exactly one "/" must stand at the seam, judged by the escaped form alone. "/api/" with "/x"
// drops one slash and "/api" with "" gains one, while "/a%2F" ends in "F", so a slash is added and
// the decoded form becomes "/a//x".
TEST(JoinPaths, ChoosesOnEscapedFormsAndKeepsDecodedInStep) {
  const JoinRow rows[] = {
      {{"", ""}, {"/x", "/x"}, {"/x", "/x"}},
      {{"/", "/"}, {"/x", "/x"}, {"/x", "/x"}},
      {{"/api", "/api"}, {"/x", "/x"}, {"/api/x", "/api/x"}},
      {{"/api/", "/api/"}, {"/x", "/x"}, {"/api/x", "/api/x"}},
      {{"/api", "/api"}, {"/", "/"}, {"/api/", "/api/"}},
      {{"/api", "/api"}, {"", ""}, {"/api/", "/api/"}},
      {{"", ""}, {"", ""}, {"/", "/"}},
      // Escapes survive; the escaped "/" inside a segment is not a separator.
      {{"/a%2Fb", "/a/b"}, {"/x%2Fy", "/x/y"}, {"/a%2Fb/x%2Fy", "/a/b/x/y"}},
      // A target ending in an escaped slash does not end with "/" in the escaped form.
      {{"/a%2F", "/a/"}, {"/x", "/x"}, {"/a%2F/x", "/a//x"}},
      {{"/a%2F", "/a/"}, {"x", "x"}, {"/a%2F/x", "/a//x"}},
      {{"", ""}, {"/x%41", "/xA"}, {"/x%41", "/xA"}},
      // Asterisk form: joined like any other path.
      {{"/base", "/base"}, {"*", "*"}, {"/base/*", "/base/*"}},
      {{"", ""}, {"*", "*"}, {"/*", "/*"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(joinPaths(r.target, r.client), r.want)
        << "target " << r.target.escaped << " client " << r.client.escaped;
  }
}

// An "&" appears only when both sides are non-empty. Repeated keys, ";" and the broken escape
// "%zz" must come through as they are, so a merge that parsed and rebuilt the query would fail
// here.
TEST(MergeQueries, PassesBytesUnchanged) {
  const struct {
    const char *target, *client, *want;
  } rows[] = {
      {"k=1", "", "k=1"},        {"", "a=2", "a=2"},           {"k=1", "a=2", "k=1&a=2"},
      {"k=1", "k=2", "k=1&k=2"}, {"", "a=1;b=2", "a=1;b=2"},   {"", "x=%zz", "x=%zz"},
      {"", "", ""},              {"t=%20", "c=+&d", "t=%20&c=+&d"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(mergeQueries(r.target, r.client), r.want) << r.target << " + " << r.client;
  }
}

TEST(SplitRemoteHost, KeepsAddressWithoutBrackets) {
  const struct {
    const char* in;
    // nullopt means the input is not a well-formed host and port; an empty string is a valid split
    // with an empty host, as for ":80".
    std::optional<std::string> want;
  } rows[] = {
      {"192.0.2.7:4711", "192.0.2.7"},
      {"[2001:db8::1]:5000", "2001:db8::1"},
      {"[::1]:80", "::1"},
      {"host.example:1", "host.example"},
      {"192.0.2.7", std::nullopt},
      {"2001:db8::1:5000", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]x:5", std::nullopt},
      {"", std::nullopt},
      // Stray brackets and colons, wherever they stand.
      {"[a[b]:1", std::nullopt},
      {"[::1]]:1", std::nullopt},
      {"[::1]:8:0", std::nullopt},
      {"[::1]:8]", std::nullopt},
      {"a]:1", std::nullopt},
      {"a:1[", std::nullopt},
      {"[]:80", ""},
      {":80", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(splitRemoteHost(r.in), r.want) << r.in;
}

TEST(RemoveHopByHop, DropsListedAndNamedHeaders) {
  HeaderMap h;
  // "cookie": a well-known name that only the list makes hop-by-hop.
  h.add("Connection", "keep-alive, X-Custom, cookie");
  // A second Connection value counts as well. Its names are split at commas, trimmed of spaces,
  // tabs and line ends, matched without regard to case, and empty items are skipped.
  h.add("Connection", " x-other\t,\r\n X-Third ,, ");
  for (const char* n : {"Cookie", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
                        "X-Custom", "X-Other", "X-Third"}) {
    h.add(n, "v");
  }
  h.add("Set-Cookie", "a=1");
  h.add("Set-Cookie", "b=2");
  h.add("X-Kept", "yes");
  removeHopByHop(h);
  // The size counts names, not values: Set-Cookie with its two values and X-Kept make 2. It is an
  // ASSERT because the next line dereferences the result of a lookup.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_THAT(*h.values("Set-Cookie"), ::testing::ElementsAre("a=1", "b=2"));
  EXPECT_EQ(h.get("X-Kept"), "yes");
}

TEST(RemoveHopByHop, LongConnectionListRemovesEveryName) {
  // More names than the one-pass removal keeps at hand: every one still goes.
  HeaderMap h;
  std::string list;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "X-N" + std::to_string(i);
    list += (i ? "," : "") + name;
    h.add(name, "v");
  }
  // Added after the headers it names, so removal cannot depend on meeting Connection first.
  h.add("Connection", list);
  h.add("Upgrade", "websocket");
  h.add("X-Kept", "yes");
  removeHopByHop(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.get("X-Kept"), "yes");
}

TEST(UpgradeType, NeedsTheConnectionToken) {
  HeaderMap plain;
  plain.add("Upgrade", "websocket");
  EXPECT_EQ(upgradeType(plain), "");

  HeaderMap asked = plain;
  asked.add("Connection", "keep-alive, upgrade");
  EXPECT_EQ(upgradeType(asked), "websocket");

  HeaderMap emptyType;
  emptyType.add("Connection", "Upgrade");
  EXPECT_EQ(upgradeType(emptyType), "");

  // Tab, DEL and bytes outside ASCII make a name invalid; space through "~" is allowed, and so is
  // the empty name, which upgradeType returns when no upgrade is asked for.
  EXPECT_TRUE(invalidProtocolName("web\tsocket"));
  EXPECT_TRUE(invalidProtocolName("websöcket"));
  EXPECT_TRUE(invalidProtocolName(std::string("a\x7f", 2)));
  EXPECT_FALSE(invalidProtocolName("websocket/13 ~!"));
  EXPECT_FALSE(invalidProtocolName(""));
}

}  // namespace
}  // namespace quorvia
