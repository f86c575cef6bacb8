#include "http/headerMap.h"

#include <algorithm>

#include "http/byteClasses.h"
#include "http/commaPieces.h"

namespace quorvia {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return out;
}

HeaderMap::Field* HeaderMap::find(std::string_view name) {
  for (auto& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

const HeaderMap::Field* HeaderMap::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->values : nullptr;
}

std::string_view HeaderMap::get(std::string_view name) const {
  const Field* f = find(name);
  if (!f || f->values.empty()) return {};
  return f->values.front();
}

void HeaderMap::set(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.clear();
    f->values.push_back(std::move(value));
    return;
  }
  appendField(canonicalHeaderName(name), std::move(value));
}

void HeaderMap::appendField(std::string name, std::string value) {
  // A head has about a dozen fields: room for them at once instead of growing by doubling.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  auto& f = fields_.emplace_back();
  f.name = std::move(name);
  // Moved in, not listed in braces: a braced list would copy the value.
  f.values.reserve(1);
  f.values.push_back(std::move(value));
}

void HeaderMap::add(std::string_view name, std::string value) {
  if (Field* f = find(name)) {
    f->values.push_back(std::move(value));
    return;
  }
  appendField(canonicalHeaderName(name), std::move(value));
}

void HeaderMap::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

void HeaderMap::setValues(std::string_view name, std::vector<std::string> values) {
  // A field never holds an empty list: an empty list means the name is gone.
  if (values.empty()) {
    del(name);
    return;
  }
  if (Field* f = find(name)) {
    f->values = std::move(values);
    return;
  }
  fields_.push_back(Field{canonicalHeaderName(name), std::move(values)});
}

void HeaderMap::addRaw(std::string name, std::string value) {
  // Exact match only: a raw spelling is a name of its own, like a distinct map key.
  for (auto& f : fields_) {
    if (f.name == name) {
      f.values.push_back(std::move(value));
      return;
    }
  }
  appendField(std::move(name), std::move(value));
}

std::vector<const HeaderMap::Field*> HeaderMap::sorted() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

void HeaderMap::sortedInto(std::span<const Field*> out) const {
  // Insertion sort: stable, in place, and quick for the dozen or so fields of a head.
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Field* f = &fields_[i];
    std::size_t j = i;
    while (j > 0 && f->name < out[j - 1]->name) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = f;
  }
}

bool headerHasToken(const HeaderMap& h, std::string_view name, std::string_view token) {
  const auto* vals = h.values(name);
  if (!vals) return false;
  for (const auto& v : *vals) {
    if (valueHasToken(v, token)) return true;
  }
  return false;
}

}  // namespace quorvia
