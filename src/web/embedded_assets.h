#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace lumaquill {

// One file of the management page, built into the agent (web/dist at build time).
struct EmbeddedAsset {
  std::string_view path;          // relative, forward slashes, no leading slash
  std::string_view content_type;  // MIME type chosen by the file extension
  std::string_view content;
};

// Every page file, sorted by path in byte order. Defined by the source that
// cmake/embed_assets.cmake generates from web/dist.
std::span<const EmbeddedAsset> embedded_assets();

// Exact, case-sensitive lookup by binary search; nullptr when there is no such file.
inline const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  const auto assets = embedded_assets();
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace lumaquill
