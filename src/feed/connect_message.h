// The relay's "PB_CONNECT" event: the first event of a realtime stream, naming the clientId
// that the subscription POST must quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaquill {

// The clientId the event's data names: a JSON object with a string `clientId`; nothing for any
// other data.
std::optional<std::string> connect_client_id(std::string_view data);

}  // namespace lumaquill
