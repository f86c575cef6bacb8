#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/recycled.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/fieldNames.h"

namespace quorvia {

// "content-type" -> "Content-Type": first letter and every letter after "-" upper case, the
// rest lower. A name holding a byte that is not a token byte (a blank, say) is returned as
// written.
std::string canonicalHeaderName(std::string_view name);

// A header section: names in canonical form, an ordered list of values per name (one per
// header line), lookups ignoring ASCII case. Names keep the order in which they were first
// added; writers that need byte order sort themselves. Copying makes a deep copy.
//
// Names and values are views into bytes the map owns: a head's texts are copied once, into one
// block, instead of into a string apiece. A view stays valid until the map is cleared or
// destroyed, also across removing its field or moving the map.
class HeaderMap {
 public:
  // The values of one name, in the order added; never empty while in a map.
  class Values {
   public:
    using value_type = std::string_view;
    using const_iterator = const std::string_view*;
    using iterator = const_iterator;

    Values() = default;
    Values(Values&& o) noexcept { *this = std::move(o); }
    Values& operator=(Values&& o) noexcept {
      std::copy(o.inline_, o.inline_ + kInline, inline_);
      more_ = std::move(o.more_);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, kInline);
      return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::string_view* begin() const { return data(); }
    const std::string_view* end() const { return data() + size_; }
    std::string_view front() const { return data()[0]; }
    std::string_view operator[](std::size_t i) const { return data()[i]; }
    std::span<const std::string_view> span() const { return {data(), size_}; }
    operator std::span<const std::string_view>() const { return span(); }

   private:
    friend class HeaderMap;
    static constexpr std::uint32_t kInline = 2;
    const std::string_view* data() const { return more_ ? more_.get() : inline_; }
    // Inline while the values fit in place, as nearly every field's one value does.
    void push(std::string_view v) {
      if (size_ < kInline) {
        inline_[size_++] = v;
        return;
      }
      pushMore(v);
    }
    void pushMore(std::string_view v);
    void clear() {
      more_.reset();
      size_ = 0;
      cap_ = kInline;
    }

    std::string_view inline_[kInline];
    std::unique_ptr<std::string_view[]> more_;  // all values once there are more than kInline
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = kInline;
  };

  struct Field {
    std::string_view name;  // canonical (or as written, see canonicalHeaderName)
    Values values;          // never empty
    std::uint64_t key = 0;  // fieldKey(name)
    FieldId id = FieldId::kOther;  // which well-known name this is, case ignored

    // Whether the name is a token. A well-known name is one whatever its case: only letters
    // and "-" match one, so only the other names need their bytes looked at.
    bool tokenName() const { return id != FieldId::kOther || isToken(name); }
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept;
  HeaderMap& operator=(HeaderMap&& other) noexcept;
  ~HeaderMap();

  // All values of `name`, or nullptr when absent.
  const Values* values(std::string_view name) const {
    const Field* f = find(name);
    return f ? &f->values : nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // First value, or "" when absent.
  std::string_view get(std::string_view name) const {
    const Field* f = find(name);
    return f ? f->values.front() : std::string_view();
  }
  // Replaces all values of `name` by one.
  void set(std::string_view name, std::string_view value);
  // Appends one value.
  void add(std::string_view name, std::string_view value);
  // The same for a caller that has worked out the name's key and well-known id already (a
  // parser, which needs them to judge the name): `key` is fieldKey(name), `id` fieldIdOf(name).
  void add(std::string_view name, std::uint64_t key, FieldId id, std::string_view value);
  // Removes all values of `name`.
  void del(std::string_view name);
  // Removes all values of every name in `names`, in one pass over the fields.
  void delAll(std::span<const std::string_view> names);
  // The same for the well-known names whose bits `known` holds (see fieldBits) and for `names`.
  void delAll(std::uint64_t known, std::span<const std::string_view> names);
  // Sets the whole value list (used when copying fields verbatim); an empty list removes the
  // name. The values may be views into this same map.
  void setValues(std::string_view name, std::span<const std::string_view> values);

  // Stores a name exactly as given (no canonicalisation); used by parsers that have already
  // decided the spelling, e.g. a name with a blank kept as received.
  void addRaw(std::string_view name, std::string_view value);

  // Room for about `bytes` of names and values and `fields` fields, so that a parser adding a
  // whole head allocates once for each.
  void reserve(std::size_t bytes, std::size_t fields);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }  // number of distinct names
  void clear();
  // A head's storage comes from the I/O thread's recycled blocks: a request's maps then cost no
  // heap call once the cache is warm.
  using Fields = std::vector<Field, Recycled<Field>>;
  const Fields& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Fields sorted by name in byte order (stable).
  std::vector<const Field*> sorted() const;
  // The same into `out`, which has room for size() pointers; allocates nothing for up to
  // kSortInPlace fields.
  static constexpr std::size_t kSortInPlace = 64;
  void sortedInto(std::span<const Field*> out) const;

 private:
  static constexpr std::size_t kTypicalFields = 16;
  struct Block;

  static bool sameName(std::string_view stored, std::string_view asked);
  std::string_view store(std::string_view s);
  // A new field for `name`, stored canonical: a well-known name costs no copy.
  Field& appendCanonical(std::string_view name, std::uint64_t key) {
    return appendCanonical(name, key, fieldIdOf(name, key));
  }
  Field& appendCanonical(std::string_view name, std::uint64_t key, FieldId id);
  Field& appendField(std::string_view storedName, std::uint64_t key, FieldId id);
  // The first field whose name matches `name` without regard to ASCII case.
  const Field* find(std::string_view name, std::uint64_t k) const {
    if (!slots_.empty()) return findIndexed(name, k);
    for (const auto& f : fields_) {
      if (f.key == k && sameName(f.name, name)) return &f;
    }
    return nullptr;
  }
  Field* find(std::string_view name, std::uint64_t k) {
    return const_cast<Field*>(static_cast<const HeaderMap*>(this)->find(name, k));
  }
  const Field* find(std::string_view name) const { return find(name, fieldKey(name)); }
  Field* find(std::string_view name) { return find(name, fieldKey(name)); }

  // A head of a few dozen fields is searched by a scan of their keys. A larger one gets a hash
  // index, so that a head of many distinct names costs time in proportion to its lines rather
  // than to their square: open addressing with linear probing over a case-folded hash of the
  // whole name, each slot the field's position plus one (0 is free). Inserting in the order of
  // the fields and never removing a slot keeps the fields of one folded name in field order
  // along their probe run, so the first match is the first such field, as the scan finds it.
  // Removing fields rebuilds the index, once per removal call.
  static constexpr std::size_t kIndexFrom = 32;
  static std::uint64_t foldedHash(std::string_view name);
  const Field* findIndexed(std::string_view name, std::uint64_t k) const;
  void indexField(std::size_t pos);
  void rebuildIndex();
  // Calls `f(position)` for every field whose name matches `name` without regard to case.
  template <class F>
  void forEachMatch(std::string_view name, F&& f) const;

  std::vector<std::uint32_t> slots_;  // empty while there are at most kIndexFrom fields

  void releaseBlocks();

  Fields fields_;
  Block* blocks_ = nullptr;  // newest first
  char* free_ = nullptr;     // the unused end of the newest block
  std::size_t left_ = 0;
};

// True when some value of `name` holds `token` as one of its comma-separated pieces, trimmed
// of blanks and tabs, compared without regard to ASCII case; a piece with a byte >= 0x80 never
// matches.
// Inline, so that the name's key, for a name written in the code, is worked out by the compiler.
inline bool headerHasToken(const HeaderMap& h, std::string_view name, std::string_view token) {
  const auto* vals = h.values(name);
  if (!vals) return false;
  for (auto v : *vals) {
    if (valueHasToken(v, token)) return true;
  }
  return false;
}

}  // namespace quorvia
