// Document types: what a job's document is, told from its URL, its Content-Type header or its
// first bytes. The functions are pure and usable on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quireline {

// The supported types, lower-case extensions, in the order the URL text search tries them.
inline constexpr std::string_view kSupportedTypes[] = {
    "pdf", "docx", "doc", "xlsx", "xls", "pptx", "ppt", "odt", "ods", "odp", "jpg",
    "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "html", "htm", "xps"};

enum class OfficeApp { Word, Excel, PowerPoint };

// The type a URL names: the extension of its last path segment, else of the first query
// value that has a supported one, else the first supported ".ext" (or "%2eext") in the text
// that is followed by a delimiter or ends it.
std::optional<std::string> typeFromUrl(std::string_view url);

// The type a Content-Type header value maps to (parameters ignored), or nothing.
std::optional<std::string> typeFromContentType(std::string_view header_value);

bool isSupported(std::string_view type);
bool isOffice(std::string_view type);
bool isImage(std::string_view type);
bool isWebPage(std::string_view type);

// The Office application a type needs; nothing for types that are not Office documents.
std::optional<OfficeApp> officeAppFor(std::string_view type);

// True when the bytes start with the PDF header magic "%PDF".
bool hasPdfMagic(std::string_view first_bytes);

}  // namespace quireline
