#include "http/headerMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "http/byteClasses.h"
#include "http/commaPieces.h"

namespace quorvia {

namespace {

void canonicalizeInPlace(char* p, std::size_t n) {
  bool upper = true;
  for (std::size_t i = 0; i < n; ++i) {
    char& c = p[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
}

// Where an empty text points: never a null pointer, whatever a caller hands it to.
constexpr std::string_view kEmpty("", 0);

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (isToken(name)) canonicalizeInPlace(out.data(), out.size());
  return out;
}

// ---- Values ---------------------------------------------------------------------------------

void HeaderMap::Values::pushMore(std::string_view v) {
  if (size_ == cap_) {
    const std::uint32_t cap = cap_ * 2;
    auto grown = std::make_unique<std::string_view[]>(cap);
    std::copy(begin(), end(), grown.get());
    more_ = std::move(grown);
    cap_ = cap;
  }
  (more_ ? more_.get() : inline_)[size_++] = v;
}

// ---- Storage --------------------------------------------------------------------------------

// A block of bytes the map's views point into; blocks never move, so views survive growth.
struct HeaderMap::Block {
  Block* next;
  std::size_t cap;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

HeaderMap::HeaderMap(const HeaderMap& other) {
  // A well-known name in its stored spelling is the table's text, which needs no copy.
  auto shared = [](const Field& f) { return f.id != FieldId::kOther && f.name == fieldName(f.id); };
  std::size_t bytes = 0;
  for (const auto& f : other.fields_) {
    if (!shared(f)) bytes += f.name.size();
    for (auto v : f.values) bytes += v.size();
  }
  reserve(bytes, other.fields_.size());
  for (const auto& f : other.fields_) {
    Field& g = appendField(shared(f) ? fieldName(f.id) : store(f.name), f.key, f.id);
    for (auto v : f.values) g.values.push(store(v));
  }
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this != &other) *this = HeaderMap(other);
  return *this;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept
    : fields_(std::move(other.fields_)),
      blocks_(std::exchange(other.blocks_, nullptr)),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)) {
  slots_ = std::move(other.slots_);
  other.fields_.clear();
  other.slots_.clear();
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  if (this == &other) return *this;
  releaseBlocks();
  fields_ = std::move(other.fields_);
  other.fields_.clear();
  slots_ = std::move(other.slots_);
  other.slots_.clear();
  blocks_ = std::exchange(other.blocks_, nullptr);
  free_ = std::exchange(other.free_, nullptr);
  left_ = std::exchange(other.left_, 0);
  return *this;
}

HeaderMap::~HeaderMap() { releaseBlocks(); }

void HeaderMap::releaseBlocks() {
  while (blocks_) {
    Block* next = blocks_->next;
    recycling::deallocate(blocks_, sizeof(Block) + blocks_->cap);
    blocks_ = next;
  }
  free_ = nullptr;
  left_ = 0;
}

void HeaderMap::clear() {
  fields_.clear();
  std::vector<std::uint32_t>().swap(slots_);
  releaseBlocks();
}

void HeaderMap::reserve(std::size_t bytes, std::size_t fields) {
  if (fields_.capacity() < fields) fields_.reserve(fields);
  if (bytes <= left_) return;
  auto* b = static_cast<Block*>(recycling::allocate(sizeof(Block) + bytes));
  b->next = blocks_;
  b->cap = bytes;
  blocks_ = b;
  free_ = b->bytes();
  left_ = bytes;
}

std::string_view HeaderMap::store(std::string_view s) {
  if (s.empty()) return kEmpty;
  if (s.size() > left_) {
    // Growing by doubling keeps the number of blocks small when a head is built field by field.
    const std::size_t last = blocks_ ? blocks_->cap : 256;
    reserve(std::max(s.size(), last * 2), 0);
  }
  char* p = free_;
  std::memcpy(p, s.data(), s.size());
  free_ += s.size();
  left_ -= s.size();
  return {p, s.size()};
}

HeaderMap::Field& HeaderMap::appendCanonical(std::string_view name, std::uint64_t key, FieldId id) {
  // A well-known name is a token, and its canonical spelling is the table's.
  if (id != FieldId::kOther) return appendField(fieldName(id), key, id);
  std::string_view stored = store(name);
  if (isToken(stored)) canonicalizeInPlace(const_cast<char*>(stored.data()), stored.size());
  return appendField(stored, key, id);
}

// ---- Fields ---------------------------------------------------------------------------------

bool HeaderMap::sameName(std::string_view stored, std::string_view asked) {
  // Stored names are canonical and so are most names asked for: an exact match first.
  return stored == asked || equalsIgnoreCase(stored, asked);
}

HeaderMap::Field& HeaderMap::appendField(std::string_view storedName, std::uint64_t key,
                                          FieldId id) {
  // A head has about a dozen fields: room for them at once instead of growing by doubling.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  Field& f = fields_.emplace_back();
  f.name = storedName;
  f.key = key;
  f.id = id;
  if (!slots_.empty()) {
    indexField(fields_.size() - 1);
  } else if (fields_.size() > kIndexFrom) {
    rebuildIndex();
  }
  return f;
}

// ---- Index ----------------------------------------------------------------------------------

std::uint64_t HeaderMap::foldedHash(std::string_view name) {
  // FNV-1a over the name folded to lower case, then mixed so that the low bits, which pick
  // the slot, depend on every byte.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    h = (h ^ c) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

const HeaderMap::Field* HeaderMap::findIndexed(std::string_view name, std::uint64_t k) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = foldedHash(name) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return nullptr;
    const Field& f = fields_[s - 1];
    if (f.key == k && sameName(f.name, name)) return &f;
  }
}

void HeaderMap::indexField(std::size_t pos) {
  // At most half the slots in use, so that probe runs stay short.
  if ((fields_.size()) * 2 > slots_.size()) {
    rebuildIndex();
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = foldedHash(fields_[pos].name) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<std::uint32_t>(pos + 1);
}

void HeaderMap::rebuildIndex() {
  if (fields_.size() <= kIndexFrom) {
    std::vector<std::uint32_t>().swap(slots_);
    return;
  }
  std::size_t n = 64;
  while (n < fields_.size() * 4) n *= 2;  // room to grow to twice the fields before the next
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t pos = 0; pos < fields_.size(); ++pos) {
    std::size_t i = foldedHash(fields_[pos].name) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(pos + 1);
  }
}

template <class F>
void HeaderMap::forEachMatch(std::string_view name, F&& f) const {
  const std::uint64_t k = fieldKey(name);
  if (slots_.empty()) {
    for (std::size_t pos = 0; pos < fields_.size(); ++pos) {
      if (fields_[pos].key == k && sameName(fields_[pos].name, name)) f(pos);
    }
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = foldedHash(name) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t pos = slots_[i] - 1;
    if (fields_[pos].key == k && sameName(fields_[pos].name, name)) f(pos);
  }
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // Stored first: the value may be a view into this map, and storing never moves old bytes.
  const std::string_view v = store(value);
  const std::uint64_t key = fieldKey(name);
  if (Field* f = find(name, key)) {
    f->values.clear();
    f->values.push(v);
    return;
  }
  appendCanonical(name, key).values.push(v);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  const std::string_view v = store(value);
  const std::uint64_t key = fieldKey(name);
  if (Field* f = find(name, key)) {
    f->values.push(v);
    return;
  }
  appendCanonical(name, key).values.push(v);
}

void HeaderMap::add(std::string_view name, std::uint64_t key, FieldId id, std::string_view value) {
  const std::string_view v = store(value);
  if (Field* f = find(name, key)) {
    f->values.push(v);
    return;
  }
  appendCanonical(name, key, id).values.push(v);
}

void HeaderMap::del(std::string_view name) { delAll(std::span<const std::string_view>(&name, 1)); }

void HeaderMap::delAll(std::span<const std::string_view> names) { delAll(0, names); }

void HeaderMap::delAll(std::uint64_t known, std::span<const std::string_view> names) {
  constexpr std::size_t kOnStack = 48;
  if (names.size() > kOnStack) {
    // A long list (a "Connection" value naming thousands of fields, say): each name is looked
    // up once and its fields marked, then one pass removes them all.
    std::vector<bool> doomed(fields_.size());
    for (auto n : names) forEachMatch(n, [&](std::size_t pos) { doomed[pos] = true; });
    std::size_t out = 0;
    for (std::size_t pos = 0; pos < fields_.size(); ++pos) {
      const Field& f = fields_[pos];
      if (doomed[pos] || (f.id != FieldId::kOther && (known & fieldBit(f.id)) != 0)) continue;
      if (out != pos) fields_[out] = std::move(fields_[pos]);
      ++out;
    }
    if (out != fields_.size()) {
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(out), fields_.end());
      rebuildIndex();
    }
    return;
  }
  // Well-known names go into the set of bits; only the others are compared as texts. Names that
  // are equal but for case have the same id, so a field of a well-known name can only match
  // through the bits.
  // The others are kept as positions in `names`: arrays of plain numbers need no setting up.
  static_assert(kOnStack <= 256);
  std::uint64_t keys[kOnStack];
  std::uint8_t others[kOnStack];
  std::size_t otherCount = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint64_t key = fieldKey(names[i]);
    const FieldId id = fieldIdOf(names[i], key);
    if (id != FieldId::kOther) {
      known |= fieldBit(id);
    } else {
      keys[otherCount] = key;
      others[otherCount++] = static_cast<std::uint8_t>(i);
    }
  }
  const auto removed = std::erase_if(fields_, [&](const Field& f) {
    if (f.id != FieldId::kOther) return (known & fieldBit(f.id)) != 0;
    for (std::size_t i = 0; i < otherCount; ++i) {
      if (keys[i] == f.key && equalsIgnoreCase(f.name, names[others[i]])) return true;
    }
    return false;
  });
  // Positions have moved: the index is made afresh.
  if (removed != 0 && !slots_.empty()) rebuildIndex();
}

void HeaderMap::setValues(std::string_view name, std::span<const std::string_view> values) {
  // A field never holds an empty list: an empty list means the name is gone.
  if (values.empty()) {
    del(name);
    return;
  }
  // The list is taken in full before any field changes: it may be the list being replaced.
  Values fresh;
  for (auto v : values) fresh.push(store(v));
  const std::uint64_t key = fieldKey(name);
  if (Field* f = find(name, key)) {
    f->values = std::move(fresh);
    return;
  }
  appendCanonical(name, key).values = std::move(fresh);
}

void HeaderMap::addRaw(std::string_view name, std::string_view value) {
  const std::string_view v = store(value);
  // Exact match only: a raw spelling is a name of its own, like a distinct map key.
  Field* same = nullptr;
  forEachMatch(name, [&](std::size_t pos) {
    if (same == nullptr && fields_[pos].name == name) same = &fields_[pos];
  });
  if (same != nullptr) {
    same->values.push(v);
    return;
  }
  const std::uint64_t key = fieldKey(name);
  appendField(store(name), key, fieldIdOf(name, key)).values.push(v);
}

std::vector<const HeaderMap::Field*> HeaderMap::sorted() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

namespace {

// The first eight bytes of a name as one number whose order is the names' byte order (shorter
// names padded with zero bytes): most comparisons of a sort are settled by it alone.
std::uint64_t orderWord(std::string_view name) {
  if (name.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, name.data(), 8);
    return __builtin_bswap64(w);
  }
  std::uint64_t w = 0;
  for (unsigned char c : name) w = (w << 8) | c;
  return name.empty() ? 0 : w << (8 * (8 - name.size()));
}

}  // namespace

void HeaderMap::sortedInto(std::span<const Field*> out) const {
  const std::size_t n = fields_.size();
  if (n > kSortInPlace) {
    const auto all = sorted();
    std::copy(all.begin(), all.end(), out.begin());
    return;
  }
  // Insertion sort: stable, in place, and quick for the dozen or so fields of a head. Each name's
  // order word is worked out once; only names that agree in it are compared as texts.
  std::uint64_t words[kSortInPlace];
  for (std::size_t i = 0; i < n; ++i) {
    const Field* f = &fields_[i];
    const std::uint64_t w = orderWord(f->name);
    std::size_t j = i;
    while (j > 0 && (w < words[j - 1] || (w == words[j - 1] && f->name < out[j - 1]->name))) {
      out[j] = out[j - 1];
      words[j] = words[j - 1];
      --j;
    }
    out[j] = f;
    words[j] = w;
  }
}

}  // namespace quorvia
