#include "quireline_kit/file_type.h"

#include <gtest/gtest.h>

namespace {

using quireline::typeFromContentType;
using quireline::typeFromUrl;

struct UrlCase {
  const char* url;
  std::optional<std::string> type;
};

TEST(TypeFromUrl, PathThenQueryThenTextSearch) {
  const UrlCase cases[] = {
      {"https://example.com/files/report.PDF?token=abc", "pdf"},    // path wins, lower-cased
      {"https://example.com/download?name=a.docx", "docx"},         // query value
      {"https://example.com/download?x=1&name=a%2Exlsx", "xlsx"},   // decoded query value
      {"https://example.com/download?name=a+b.pptx", "pptx"},       // '+' decodes to a space
      {"https://example.com/get.php?file=scan.tiff", "tiff"},       // unsupported path extension, query decides
      {"https://example.com/dir/a.pdf/", "pdf"},                    // empty last segment: text search, '/' ends it
      {"https://example.com/a.pdfx", std::nullopt},                 // ".pdf" followed by 'x' does not count
      {"https://example.com/a.pdfx?f=b.odt", "odt"},
      {"https://example.com/view#page.png", "png"},                 // fragment: only the text search sees it
      {"https://example.com/v?f=a.jpeg.zip", std::nullopt},
      {"https://example.com/a%2epdf", "pdf"},                       // an encoded dot, found by the text search
      {"https://example.com/page.html", "html"},
      {"https://example.com/archive.tar.gz", std::nullopt},
      {"https://example.com/noext", std::nullopt},
      {"https://example.com/x.y?f=%20a.PNG%20", "png"},            // trimmed after decoding
      {"not a url with c.doc\"", "doc"},                            // unparsable: text search, '"' ends it
      {"not a url with c.docs", std::nullopt},
      {"https://example.com/report.docx.pdf", "pdf"},               // the last dot of the segment
      {"https://example.com/a?u=https%3A%2F%2Fh%2Fb.xps", "xps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typeFromUrl(c.url), c.type) << c.url;
  }
}

TEST(TypeFromUrl, TextSearchTriesTypesInListOrder) {
  // Both ".doc" (followed by ' ') and ".pdf" count; "pdf" comes first in the list.
  EXPECT_EQ(typeFromUrl("x .doc and .pdf"), "pdf");
  // Only the first occurrence of a pattern is examined: ".pdfx" hides the later ".pdf".
  EXPECT_EQ(typeFromUrl("x .pdfx .pdf"), std::nullopt);
  // ".docx" contains ".doc" followed by 'x', which does not count for doc; docx itself counts.
  EXPECT_EQ(typeFromUrl("x .docx"), "docx");
}

TEST(TypeFromContentType, ExactMediaTypesOnly) {
  struct Case {
    std::string_view header;
    std::optional<std::string> type;
  } cases[] = {
      {"application/pdf", "pdf"},
      {" Application/PDF ; charset=binary", "pdf"},
      {"text/html; charset=utf-8", "html"},
      {"application/xhtml+xml", "htm"},
      {"image/jpeg", "jpg"},
      {"image/tiff", "tiff"},
      {"application/vnd.ms-xpsdocument", "xps"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/octet-stream", std::nullopt},
      {"image/jpg", std::nullopt},
      {"", std::nullopt},
      {"application/pdfx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(typeFromContentType(c.header), c.type) << c.header;
}

TEST(TypeFamilies, OfficeApplicationsAndSupport) {
  EXPECT_EQ(quireline::officeAppFor("odt"), quireline::OfficeApp::Word);
  EXPECT_EQ(quireline::officeAppFor("xls"), quireline::OfficeApp::Excel);
  EXPECT_EQ(quireline::officeAppFor("odp"), quireline::OfficeApp::PowerPoint);
  EXPECT_FALSE(quireline::isOffice("pdf"));
  EXPECT_TRUE(quireline::isImage("tif"));
  EXPECT_FALSE(quireline::isImage("xps"));
  EXPECT_FALSE(quireline::isSupported("PDF"));
  EXPECT_FALSE(quireline::isSupported("exe"));
  EXPECT_TRUE(quireline::hasPdfMagic("%PDF-1.7"));
  EXPECT_FALSE(quireline::hasPdfMagic("%PD"));
}

}  // namespace
