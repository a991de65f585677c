// The user's territory from the locale settings: "CN" for zh_CN.UTF-8. It chooses the
// language of the tray menu and which relay the agent uses.
#pragma once

#include <string>
#include <string_view>

namespace lumaquill {

// The territory part of a locale name (language[_TERRITORY][.codeset][@modifier]) in upper
// case; empty when the name has none ("C", "POSIX", "en").
std::string territory_of(std::string_view locale_name);

// The territory of the locale that decides the language of messages: the first set and
// non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string locale_territory();

}  // namespace lumaquill
