// The signed-in user's nation as Windows records it (Region settings, "Country or region").
#pragma once

namespace lumaquill::platform::windows {

// The GeoID of China: the user's nation that selects the relay address for China and the
// Chinese tray menu.
inline constexpr long kNationChina = 45;

// GetUserGeoID(GEOCLASS_NATION); -1 (GEOID_NOT_AVAILABLE) when the system has none.
long user_nation();

}  // namespace lumaquill::platform::windows
