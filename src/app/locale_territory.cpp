/*
 * Takes the territory from the locale that governs messages, working on the variables' text alone.
 */
#include "app/locale_territory.h"

#include "quireline_ext/platform/environment.h"

namespace lumaquill {

std::string territory_of(std::string_view locale_name) {
  std::size_t underscore = locale_name.find('_');
  if (underscore == std::string_view::npos) return {};
  std::string_view rest = locale_name.substr(underscore + 1);
  rest = rest.substr(0, rest.find_first_of(".@"));
  std::string territory;
  for (char c : rest) {
    // Changes ASCII letters only, whatever the C locale: "zh_cn.UTF-8" gives "CN".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    territory.push_back(c);
  }
  return territory;
}

std::string locale_territory() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = quireline::env_var(name);
    // The first non-empty value decides even without a territory: LC_ALL=C hides LANG=zh_CN.UTF-8.
    if (value && !value->empty()) return territory_of(*value);
  }
  return {};
}

}  // namespace lumaquill
