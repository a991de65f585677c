// The asset table of a build without the page build (cmake/web.cmake not included): a
// minimal page that says so. Added to the core by src/CMakeLists.txt only in that case.
#include "web/embedded_assets.h"

namespace lumaquill {

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset table[] = {
      {"index.html", "text/html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Lumaquill</title></head>"
       "<body><p>Lumaquill is running. The management page was not built into this binary.</p></body></html>"},
  };
  return table;
}

}  // namespace lumaquill
