// Percent-decoding: path segments (strict: a broken escape or text that is not UTF-8 is
// refused), query components (lenient: '+' is a space, a broken escape stays as written) and
// the file URLs handed to helper programs, which must decode back to the path they name.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quireline_ext/platform/environment.h"
#include "quireline_ext/utils/percent_encoding.h"
#include "web/router.h"

using lumaquill::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto segment = lumaquill::web::percent_decode_segment(text);
  if (segment) {
    require(quireline::is_valid_utf8(*segment), "a decoded segment is UTF-8");
    require(segment->size() <= text.size(), "decoding never lengthens");
  } else if (text.find('%') == std::string_view::npos) {
    require(!quireline::is_valid_utf8(text), "a segment without escapes is refused only when not UTF-8");
  }

  std::string form = quireline::form_decode(text);
  require(form.size() <= text.size(), "form decoding never lengthens");

  std::string url = quireline::file_url(text);
  require(url.starts_with("file://"), "a file URL starts with its scheme");
  std::string_view encoded = std::string_view(url).substr(7);
  require(encoded.find_first_of("?#+ ") == std::string_view::npos, "nothing in a file URL ends its path");
  require(quireline::form_decode(encoded) == text, "a file URL decodes to its path");
  auto strict = lumaquill::web::percent_decode_segment(encoded);
  require(strict.has_value() == quireline::is_valid_utf8(text), "an escaped UTF-8 path decodes strictly");
  if (strict) require(*strict == text, "a file URL's path decodes strictly to the path");

  std::string_view target = text;
  auto path = lumaquill::web::target_path(target);
  auto query = lumaquill::web::target_query(target);
  require(path.size() + (query ? query->size() + 1 : 0) == target.size(), "path and query make the target");
  return 0;
}
