/*
 * Extracts the clientId string from an event's JSON; malformed text parses to a discarded value,
 * not an exception, and gives nothing.
 */
#include "feed/connect_message.h"

#include <nlohmann/json.hpp>

namespace lumaquill {

std::optional<std::string> connect_client_id(std::string_view data) {
  auto value = nlohmann::json::parse(data, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("clientId");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace lumaquill
