// The management page, embedded in the agent at build time.
#pragma once

#include <span>
#include <string_view>

#include "web/http_types.h"

namespace lumaquill::web {

struct Asset {
  std::string_view path;  // relative, forward slashes, no leading slash
  std::string_view mime;
  std::string_view content;
};

// Sorted by path in byte order.
std::span<const Asset> embedded_assets();

// Serves the page's files for every path that is not an API route; unknown paths get
// index.html so the page's own routes load it.
Response static_asset_handler(const Request& req, std::span<const Asset> assets);

// Exact, case-sensitive lookup by binary search.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

}  // namespace lumaquill::web
