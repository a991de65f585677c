// The largest document a job may bring, however it arrives: downloaded, or rendered from a web
// page by the headless browser.
#pragma once

#include <cstdint>

namespace quireline {

inline constexpr std::uint64_t kMaxDocumentBytes = 209'715'200;  // 200 MiB; exactly this is accepted

}  // namespace quireline
