// Feeds arbitrary event data through the wrapper and payload readers. They must never crash,
// and whatever they accept must read the same way again once written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jobs/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wrapper = lumaquill::read_message_wrapper(text)) {
    (void)lumaquill::read_print_payload(wrapper->data);
  }
  auto payload = lumaquill::read_print_payload(text);
  if (payload) {
    (void)lumaquill::effective_copies(payload->copies);
    nlohmann::ordered_json again;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) again[name] = *v;
    };
    put("url", payload->url);
    if (payload->copies) again["copies"] = *payload->copies;
    put("id", payload->id);
    put("callbackUrl", payload->callbackUrl);
    put("pageSize", payload->pageSize);
    put("duplex", payload->duplex);
    put("color", payload->color);
    put("orientation", payload->orientation);
    put("resolution", payload->resolution);
    auto reread = lumaquill::read_print_payload(again.is_null() ? "{}" : again.dump());
    if (!reread || !(*reread == *payload)) std::abort();
  }
  return 0;
}
