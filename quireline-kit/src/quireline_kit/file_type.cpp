/*
 * Settles a document's type as one of the lower-case names in kSupportedTypes. A URL is tried in
 * three stages, last path segment, query values, then a plain text search, and the first hit wins.
 * Header values go through an exact table lookup instead. The type predicates fold no case, so
 * they expect names already lowered, as typeFromUrl and typeFromContentType return them.
 */
#include "quireline_kit/file_type.h"

#include "quireline_ext/utils/percent_encoding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace quireline {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 become
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}


// The pieces of an absolute hierarchical URL that typing looks at.
struct UrlParts {
  // Both views point into the URL given to parse_url and are valid only while that text lives. The
  // path keeps its leading slash, the query loses its question mark, and either may be empty.
  std::string_view path;
  std::string_view query;
};

// A deliberately small reader: scheme, "//" authority with a host, then path and query. Anything
// else does not parse and typing falls back to the text search.
std::optional<UrlParts> parse_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;
  for (char c : authority) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>' || c == '\\') return std::nullopt;
  }
  UrlParts parts;
  if (authority_end == std::string_view::npos) return parts;
  rest.remove_prefix(authority_end);
  std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// Looks only at what follows the last dot: "Report.PDF " gives "pdf", while "a.tar.gz" gives
// nothing because "gz" is unsupported.
std::optional<std::string> extension_candidate(std::string_view text) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = lower(trim(text.substr(dot + 1)));
  if (ext.empty() || ext.size() > 10 || !isSupported(ext)) return std::nullopt;
  return ext;
}

// Keeps a short type from matching inside a longer word: ".doc" in "a.docx" is followed by "x" and
// is rejected.
bool ends_extension(std::string_view text, std::size_t end) {
  if (end == text.size()) return true;
  static constexpr std::string_view kDelimiters = "?&#/\"' ;:";
  return kDelimiters.find(text[end]) != std::string_view::npos;
}

std::optional<std::string> search_text(std::string_view url) {
  std::string text = lower(url);
  // The order of kSupportedTypes decides, not the position in the text: "a.png;b.pdf" gives "pdf",
  // since that type is tried first.
  for (std::string_view type : kSupportedTypes) {
    for (std::string_view lead : {std::string_view("."), std::string_view("%2e")}) {
      std::string pattern = std::string(lead) + std::string(type);
      std::size_t at = text.find(pattern);
      if (at != std::string::npos && ends_extension(text, at + pattern.size())) return std::string(type);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> typeFromUrl(std::string_view url) {
  if (auto parts = parse_url(url)) {
    std::string_view path = parts->path;
    std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    // An unsupported extension does not end the search: for "/get.php?f=a.pdf" the segment yields
    // nothing and the query value then gives "pdf".
    if (auto ext = extension_candidate(last)) return ext;
    std::string_view query = parts->query;
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      // Each round cuts off one pair, and the last pair leaves the query empty, which ends the
      // loop.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;  // a key alone has an empty value
      // Values are decoded before the test, so an encoded dot counts here; the path segment above
      // is tested undecoded.
      if (auto ext = extension_candidate(form_decode(pair.substr(eq + 1)))) return ext;
    }
  }
  return search_text(url);
}

std::optional<std::string> typeFromContentType(std::string_view header_value) {
  // The array size must equal the number of rows. Spare elements would hold empty strings, and an
  // empty header would then match one and return an empty type instead of nothing.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kMap{{
      {"application/pdf", "pdf"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/msword", "doc"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/vnd.oasis.opendocument.text", "odt"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/vnd.oasis.opendocument.presentation", "odp"},
      {"application/vnd.ms-xpsdocument", "xps"},
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/bmp", "bmp"},
      {"image/tiff", "tiff"},
      {"image/webp", "webp"},
      {"text/html", "html"},
      {"application/xhtml+xml", "htm"},
  }};
  // Without a semicolon the whole value is kept. "Image/JPEG ; q=1" becomes "image/jpeg" and maps
  // to "jpg".
  std::string media = lower(trim(header_value.substr(0, header_value.find(';'))));
  for (const auto& [content_type, type] : kMap) {
    if (media == content_type) return std::string(type);
  }
  return std::nullopt;
}

bool isSupported(std::string_view type) {
  return std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), type) != std::end(kSupportedTypes);
}

std::optional<OfficeApp> officeAppFor(std::string_view type) {
  if (type == "doc" || type == "docx" || type == "odt") return OfficeApp::Word;
  if (type == "xls" || type == "xlsx" || type == "ods") return OfficeApp::Excel;
  if (type == "ppt" || type == "pptx" || type == "odp") return OfficeApp::PowerPoint;
  return std::nullopt;
}

// Derived from officeAppFor, so a type counts as Office exactly when an application is assigned to
// it.
bool isOffice(std::string_view type) { return officeAppFor(type).has_value(); }

bool isImage(std::string_view type) {
  for (std::string_view t : {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "tif", "webp"}) {
    if (type == t) return true;
  }
  return false;
}

bool isWebPage(std::string_view type) { return type == "html" || type == "htm"; }

// substr clamps to the length, so fewer than four bytes, or none, simply compare unequal.
bool hasPdfMagic(std::string_view first_bytes) { return first_bytes.substr(0, 4) == "%PDF"; }

}  // namespace quireline
