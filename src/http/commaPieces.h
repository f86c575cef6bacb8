#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "http/byteClasses.h"

namespace quorvia {

// The comma-separated pieces of a header value, each trimmed of blanks and tabs, looked at in
// place: `for (std::string_view piece : CommaPieces(value))`. Every piece is visited, empty
// ones included ("a,,b ," gives "a", "", "b", ""; "" gives one empty piece), because the rules
// differ on them: callers that ignore empty pieces skip them themselves.
class CommaPieces {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view value) : rest_(value), done_(false) { next(); }

    std::string_view operator*() const { return piece_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    void operator++(int) { next(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void next() {
      if (last_) {
        done_ = true;
        return;
      }
      const std::size_t comma = rest_.find(',');
      piece_ = trimBlanksTabs(rest_.substr(0, comma));
      if (comma == std::string_view::npos) {
        last_ = true;
      } else {
        rest_.remove_prefix(comma + 1);
      }
    }

    std::string_view rest_;
    std::string_view piece_;
    bool last_ = false;  // piece_ is the last one
    bool done_ = true;
  };

  explicit CommaPieces(std::string_view value) : value_(value) {}
  Iterator begin() const { return Iterator(value_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view value_;
};

// True when `value` holds `token` as one of its pieces, compared without regard to ASCII case;
// a piece with a byte >= 0x80 never matches.
bool valueHasToken(std::string_view value, std::string_view token);

}  // namespace quorvia
