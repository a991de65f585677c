/*
 * Fills a buffer from the system's preferred random generator, aborting the process on failure so
 * that no caller continues with unfilled bytes.
 */
#include "quireline_ext/platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <limits>

namespace quireline {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The API takes a 32-bit length, so larger buffers are filled in several rounds.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    filled += chunk;
  }
}

}  // namespace quireline
