// The user's nation from the Region settings: 45 selects the relay and menu for China.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/user_nation.h"

namespace lumaquill::platform::windows {
namespace {

// Sets HKCU\Control Panel\International\Geo\Nation, where the Region settings keep it; null
// removes it.
void set_nation_setting(const wchar_t* value) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\International\\Geo", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value != nullptr) {
    ::RegSetValueExW(key, L"Nation", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, L"Nation");
  }
  ::RegCloseKey(key);
}

TEST(UserNation, FollowsTheRegionSetting) {
  struct Case {
    const wchar_t* setting;
    long nation;
  };
  for (const Case& c : {Case{L"45", kNationChina}, Case{L"244", 244}, Case{L"94", 94}}) {
    set_nation_setting(c.setting);
    EXPECT_EQ(user_nation(), c.nation) << c.nation;
  }
  set_nation_setting(L"244");
}

}  // namespace
}  // namespace lumaquill::platform::windows
