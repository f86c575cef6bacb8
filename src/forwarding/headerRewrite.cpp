#include "forwarding/headerRewrite.h"

#include "http/commaPieces.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace quorvia {

namespace {

// Names in "Connection" are freed of CR and LF too, which the usual piece trimming keeps.
std::string_view trimConnectionPiece(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> connectionNames(const HeaderMap& h) {
  std::vector<std::string> names;
  const auto* vals = h.values("Connection");
  if (vals == nullptr) return names;
  for (const auto& v : *vals) {
    for (std::string_view piece : CommaPieces(v)) {
      piece = trimConnectionPiece(piece);
      if (!piece.empty()) names.emplace_back(piece);
    }
  }
  return names;
}

void removeHopByHop(HeaderMap& h) {
  // The names "Connection" lists and the fixed list go in one pass over the fields. A listed
  // name that is a well-known one (most are: "keep-alive", "Upgrade", "TE") joins the fixed
  // list's bits; only the others are kept, as views, which stay valid while fields are
  // removed: removing a field frees no text.
  constexpr std::uint64_t kFixed = fieldBits(kHopByHopHeaders);
  static_assert(std::popcount(kFixed) == std::size(kHopByHopHeaders));
  std::uint64_t known = kFixed;
  std::array<std::string_view, 8> others;
  std::size_t count = 0;
  if (const auto* vals = h.values("Connection")) {
    for (auto v : *vals) {
      for (std::string_view piece : CommaPieces(v)) {
        piece = trimConnectionPiece(piece);
        if (piece.empty()) continue;
        if (const FieldId id = fieldIdOf(piece); id != FieldId::kOther) {
          known |= fieldBit(id);
          continue;
        }
        if (count == others.size()) {
          // A long list: the same single pass, over a copy of all the names.
          const auto listed = connectionNames(h);
          const std::vector<std::string_view> views(listed.begin(), listed.end());
          h.delAll(kFixed, views);
          return;
        }
        others[count++] = piece;
      }
    }
  }
  h.delAll(known, std::span<const std::string_view>(others.data(), count));
}

std::string upgradeType(const HeaderMap& h) {
  if (!headerHasToken(h, "Connection", "Upgrade")) return {};
  return std::string(h.get("Upgrade"));
}

bool invalidProtocolName(std::string_view p) {
  for (unsigned char c : p) {
    if (c < 0x20 || c > 0x7E) return true;
  }
  return false;
}

std::optional<std::string> splitRemoteHost(std::string_view a) {
  // One look at each byte: where the colons and brackets stand decides.
  std::size_t colons = 0, opens = 0, closes = 0;
  std::size_t lastColon = 0, firstClose = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    switch (a[i]) {
      case ':':
        ++colons;
        lastColon = i;
        break;
      case '[':
        ++opens;
        break;
      case ']':
        if (closes++ == 0) firstClose = i;
        break;
      default:
        break;
    }
  }
  if (!a.empty() && a.front() == '[') {
    // "[host]:port": the opening bracket, one closing one, and right after it the last colon.
    if (opens != 1 || closes != 1 || colons == 0 || lastColon != firstClose + 1) return std::nullopt;
    return std::string(a.substr(1, firstClose - 1));
  }
  // An unbracketed host with a colon of its own is ambiguous (an IPv6 address without
  // brackets): not a valid remote address.
  if (colons != 1 || opens != 0 || closes != 0) return std::nullopt;
  return std::string(a.substr(0, lastColon));
}

void appendForwardedFor(HeaderMap& h, std::string_view clientAddr) {
  std::string value;
  if (const auto* prior = h.values("X-Forwarded-For"); prior != nullptr) {
    for (const auto& v : *prior) {
      value.append(v);
      value.append(", ");
    }
  }
  value.append(clientAddr);
  h.set("X-Forwarded-For", std::move(value));
}

void appendFields(HeaderMap& to, const HeaderMap& from) {
  for (const auto& f : from) {
    for (const auto& v : f.values) to.add(f.name, v);
  }
}

}  // namespace quorvia
