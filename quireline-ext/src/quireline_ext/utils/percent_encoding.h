// Percent-encoded text as URLs and query strings carry it.
#pragma once

#include <string>
#include <string_view>

namespace quireline {

// The value of one hexadecimal digit, or -1.
int hex_value(char c);

// Form decoding of one query component: '+' is a space and valid %XX escapes become bytes; a
// broken escape stays as written, so decoding never fails.
std::string form_decode(std::string_view s);

// A "file://" URL for an absolute path: every byte but the unreserved characters and '/' is
// written as %XX, so quotes, spaces, '#', '?', '%' and non-ASCII text survive any URL parser.
std::string file_url(std::string_view absolute_path);

}  // namespace quireline
