/*
 * Cleans and joins paths as text alone, without asking the file system; joinPath leaves all
 * folding to cleanPath.
 */
#include "common/filePath.h"

#include <vector>

namespace quorvia {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  forEachPathElement(path, [&](std::string_view part) {
    if (part == "..") {
      // "a/../../b" drops "a", keeps the second ".." and gives "../b"; "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      // ".." at the root stays at the root.
      return;
    }
    parts.push_back(part);
  });
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Without this return the added "/" would turn a relative name into a rooted path.
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace quorvia
