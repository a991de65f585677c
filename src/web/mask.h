// Masks for values that give access to the agent or reveal an integrator's data: lists,
// events and history details show them only masked. Lengths count Unicode scalar values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaquill {

// Longer than 16 characters: first 8, "...", last 8; otherwise "••••".
std::string mask_secret(std::string_view text);

// A dotted quad keeps its first two pieces ("127.0.***.***"); anything else is a secret.
std::string mask_address(std::string_view text);

// http(s) URLs keep their first 16 characters ("..." alone when not longer); other text is
// a secret; absent stays absent.
std::optional<std::string> mask_url(const std::optional<std::string>& url);

}  // namespace lumaquill
