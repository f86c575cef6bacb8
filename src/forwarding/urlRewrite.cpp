#include "forwarding/urlRewrite.h"

namespace quorvia {

PathForms joinPaths(const PathForms& target, const PathForms& client) {
  const bool aSlash = !target.escaped.empty() && target.escaped.back() == '/';
  const bool bSlash = !client.escaped.empty() && client.escaped.front() == '/';
  PathForms out;
  if (aSlash && bSlash) {
    // A "/" written as such in an escaped form is a "/" in the decoded form too, so dropping
    // the first character of both keeps them in step.
    out.escaped = target.escaped + client.escaped.substr(1);
    out.decoded = target.decoded +
                  (client.decoded.empty() ? std::string() : client.decoded.substr(1));
  } else if (!aSlash && !bSlash) {
    out.escaped = target.escaped + "/" + client.escaped;
    out.decoded = target.decoded + "/" + client.decoded;
  } else {
    out.escaped = target.escaped + client.escaped;
    out.decoded = target.decoded + client.decoded;
  }
  return out;
}

std::string mergeQueries(std::string_view target, std::string_view client) {
  std::string out;
  out.reserve(target.size() + client.size() + 1);
  out.append(target);
  if (!target.empty() && !client.empty()) out.push_back('&');
  out.append(client);
  return out;
}

}  // namespace quorvia
