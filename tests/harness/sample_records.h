// History records shaped like the ones real jobs leave, for benchmarks and tests that need many.
#pragma once

#include <cstdint>

#include "store/history.h"

namespace lumaquill::test {

// The `i`th of a series created a second apart before `now`: every field filled, about 650
// bytes of JSON; every tenth failed, every second one encrypted.
HistoryRecord realistic_record(int i, std::uint64_t now);

}  // namespace lumaquill::test
