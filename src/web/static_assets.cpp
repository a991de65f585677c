/*
 * Turns a request path into a key of the sorted asset table and answers with that file, or with
 * index.html when the key is absent.
 */
#include "web/static_assets.h"

#include <algorithm>
#include <string>

#include "web/router.h"

namespace lumaquill::web {

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the key, so a missing "b.js" can land on
  // "c.js"; the equality test rejects that.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

Response static_asset_handler(const Request& req, std::span<const Asset> assets) {
  std::string_view path = target_path(req.target());
  while (path.starts_with('/')) path.remove_prefix(1);
  // Lookup keys carry no leading slash: "//app.js" has become "app.js", and "/" is now empty and
  // stands for index.html.
  std::string name = path.empty() ? std::string("index.html") : std::string(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  const Asset* asset = find_asset(assets, name);
  if (!asset) asset = find_asset(assets, "index.html");
  if (!asset) return empty_response(http::status::not_found, req);
  Response res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, asset->content_type);
  res.set(http::field::cache_control, "no-store");
  res.body().assign(asset->content.data(), asset->content.size());
  res.prepare_payload();
  return res;
}

}  // namespace lumaquill::web
