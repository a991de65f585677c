/*
 * Asks Windows for the user's nation afresh on every call.
 */
#include "platform/windows/user_nation.h"

#include <windows.h>

namespace lumaquill::platform::windows {

long user_nation() { return ::GetUserGeoID(GEOCLASS_NATION); }

}  // namespace lumaquill::platform::windows
