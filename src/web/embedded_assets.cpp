// The asset table until the page build generates it from web/dist: a minimal page that
// says the management page was not built into this binary.
#include "web/static_assets.h"

namespace lumaquill::web {

namespace {
constexpr Asset kAssets[] = {
    {"index.html", "text/html",
     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Lumaquill</title></head>"
     "<body><p>Lumaquill is running. The management page was not built into this binary.</p></body></html>"},
};
}  // namespace

std::span<const Asset> embedded_assets() { return kAssets; }

}  // namespace lumaquill::web
