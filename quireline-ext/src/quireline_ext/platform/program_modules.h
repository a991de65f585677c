// Modules the agent loads on first use (the tray, the imaging module) are found by one rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quireline {

// The module file `name`, looked for next to the running program (the agent in the build tree),
// one folder up (the build tree's test and benchmark programs in tests/ and bench/) and in
// ../lib/lumaquill (an installed agent); none when it is in none of them.
std::optional<std::filesystem::path> find_program_module(std::string_view name);

}  // namespace quireline
