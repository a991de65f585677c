// Web pages for a printer: the page at a job's URL rendered by the headless browser on the paper
// the job names, as a PDF for the PDF path.
#pragma once

#include <filesystem>
#include <string>

#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/platform/web_renderer.h"
#include "quireline_ext/ticket/document/print_schema_document.h"
#include "quireline_ext/ticket/print_options.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The render of `url` into `output` for a job with `options` on a printer with `capabilities`:
// the paper is the printer's page size whose display name the job's pageSize names (matched as
// the ticket matches it), in inches; without a match the browser's default paper is kept and the
// ticket decides later whether the job can print. Landscape only when the job's orientation,
// trimmed and lower-cased, is "landscape".
WebRenderRequest webRenderRequestFor(const PrintSchemaDocument& capabilities, const PrintOptions& options,
                                     std::string url, std::filesystem::path output);

// Renders the page into a new temporary PDF (".tmpXXXXXX.pdf" in the user's temporary folder),
// deleted with the returned owner. Errors: "Failed to create temp file: {error}" and the
// renderer's own texts.
Result<OwnedPath> renderWebPageForJob(WebPageRenderer& renderer, const PrintSchemaDocument& capabilities,
                                      const std::string& url, const PrintOptions& options);

}  // namespace quireline
