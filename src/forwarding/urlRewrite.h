#pragma once

#include <string>
#include <string_view>

namespace quorvia {

// A path in both of its forms: decoded, and escaped (as it goes on the wire).
struct PathForms {
  std::string escaped;
  std::string decoded;

  bool operator==(const PathForms&) const = default;
};

// Appends the client's path to the upstream target's path. The choice between dropping the
// client's leading "/", inserting one, or neither is made on the escaped forms, and the decoded
// form follows the same choice, so that the escaped result still decodes to the decoded one.
PathForms joinPaths(const PathForms& target, const PathForms& client);

// The outgoing raw query: both queries joined with "&" when both are present. Raw queries pass
// byte for byte; nothing is decoded, sorted or cleaned.
std::string mergeQueries(std::string_view target, std::string_view client);

}  // namespace quorvia
