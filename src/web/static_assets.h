// The management page, embedded in the agent at build time.
#pragma once

#include <span>
#include <string_view>

#include "web/embedded_assets.h"
#include "web/http_types.h"

namespace lumaquill::web {

// An asset table: sorted by path in byte order (embedded_assets(), or a test's own).
using Asset = EmbeddedAsset;

// Serves the page's files for every path that is not an API route; unknown paths get
// index.html so the page's own routes load it.
Response static_asset_handler(const Request& req, std::span<const Asset> assets);

// Exact, case-sensitive lookup by binary search.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

}  // namespace lumaquill::web
