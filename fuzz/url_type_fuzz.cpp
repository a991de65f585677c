// Typing a job's document from its URL and from the Content-Type its server answers, and the
// masks the page shows URLs and addresses under.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quireline_kit/file_type.h"
#include "web/mask.h"

using lumaquill::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto type = quireline::typeFromUrl(text)) {
    require(quireline::isSupported(*type), "a URL is typed only as a supported type");
  }
  if (auto type = quireline::typeFromContentType(text)) {
    require(quireline::isSupported(*type), "a content type maps only to a supported type");
    // Parameters do not change the type.
    require(quireline::typeFromContentType(std::string(text) + "; charset=utf-8") == type,
            "parameters after the media type are ignored");
  }

  (void)lumaquill::mask_url(std::string(text));
  (void)lumaquill::mask_address(text);
  std::string masked = lumaquill::mask_secret(text);
  require(masked.size() <= 8 * 4 + 3 + 8 * 4 || masked == "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2",
          "a masked secret is short");
  return 0;
}
