// Office documents converted for printing: the presence check run afresh, the PDF in a file of
// its own next to the document, and the converter's errors in the job's words. The Office path
// of a job goes through here (PrintBackend's convertOffice) once it holds the pipeline's Office
// slot; the converter underneath is the platform's.
#pragma once

#include <filesystem>
#include <memory>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_ext/utils/result.h"
#include "quireline_kit/file_type.h"
#include "quireline_kit/print_backend.h"

namespace quireline {

// The application that prints a type, as the job's reports name it ("LibreOffice Writer").
const char* officeAppName(OfficeApp app);

// Converts `document` for printing: "Input path contains invalid UTF-8", and "{App} is not
// installed. Office printing requires LibreOffice 7.4+." when `helpers` no longer finds the
// application; then converts into a new file beside the document named after it
// ("<stem>.XXXXXX.pdf", created exclusively, 0600); the converter's errors come prefixed
// "Office to PDF conversion failed: ". Calls must not overlap (the converter serves one document
// at a time): the caller serialises them.
Result<std::unique_ptr<ConvertedOffice>> convertOfficeForPrinting(OfficeConverter& converter,
                                                                  const EnvProbePaths& helpers,
                                                                  const std::filesystem::path& document, OfficeApp app);

}  // namespace quireline
