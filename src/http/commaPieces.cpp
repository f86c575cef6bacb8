/*
 * Searches a comma-separated header value in place and stops at the first match; an empty token
 * matches an empty piece, as in "a,,b".
 */
#include "http/commaPieces.h"

#include <algorithm>

namespace quorvia {

bool valueHasToken(std::string_view value, std::string_view token) {
  for (std::string_view piece : CommaPieces(value)) {
    bool ascii = std::none_of(piece.begin(), piece.end(),
                              [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (ascii && equalsIgnoreCase(piece, token)) return true;
  }
  return false;
}

}  // namespace quorvia
