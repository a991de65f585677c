/*
 * Gives a test its own randomly named folder under the system's temporary folder, and removes it
 * with its content on destruction.
 */
#include <stdexcept>
#include <system_error>

#include "harness/temp_dir.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill::test {

TempDir::TempDir() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("lumaquill-test-" + quireline::random_hex(6));
    std::error_code ec;
    // False when the name already exists, so an existing folder is never adopted.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumaquill::test
