#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia {

// "content-type" -> "Content-Type": first letter and every letter after "-" upper case, the
// rest lower. A name holding a byte that is not a token byte (a blank, say) is returned as
// written.
std::string canonicalHeaderName(std::string_view name);

// A header section: names in canonical form, an ordered list of values per name (one per
// header line), lookups ignoring ASCII case. Names keep the order in which they were first
// added; writers that need byte order sort themselves. Copying makes a deep copy.
class HeaderMap {
 public:
  struct Field {
    std::string name;                 // canonical (or as written, see canonicalHeaderName)
    std::vector<std::string> values;  // never empty
  };

  // All values of `name`, or nullptr when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }
  // First value, or "" when absent.
  std::string_view get(std::string_view name) const;
  // Replaces all values of `name` by one.
  void set(std::string_view name, std::string value);
  // Appends one value.
  void add(std::string_view name, std::string value);
  // Removes all values of `name`.
  void del(std::string_view name);
  // Sets the whole value list (used when copying fields verbatim).
  void setValues(std::string_view name, std::vector<std::string> values);

  // Stores a name exactly as given (no canonicalisation); used by parsers that have already
  // decided the spelling, e.g. a name with a blank kept as received.
  void addRaw(std::string name, std::string value);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }  // number of distinct names
  void clear() { fields_.clear(); }
  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Fields sorted by name in byte order (stable).
  std::vector<const Field*> sorted() const;
  // The same into `out`, which has room for size() pointers; allocates nothing.
  void sortedInto(std::span<const Field*> out) const;

 private:
  static constexpr std::size_t kTypicalFields = 16;
  void appendField(std::string name, std::string value);
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

// True when some value of `name` holds `token` as one of its comma-separated pieces, trimmed
// of blanks and tabs, compared without regard to ASCII case; a piece with a byte >= 0x80 never
// matches.
bool headerHasToken(const HeaderMap& h, std::string_view name, std::string_view token);

}  // namespace quorvia
