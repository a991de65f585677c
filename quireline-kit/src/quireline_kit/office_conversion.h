// Office documents converted for printing: the presence check run afresh, the process's one
// conversion slot, the PDF next to the document under its output guard, and the converter's
// errors in the job's words. The Office path of a job goes through here (PrintBackend's
// convertOffice); the converter underneath is the platform's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_ext/utils/result.h"
#include "quireline_kit/file_type.h"
#include "quireline_kit/print_backend.h"

namespace quireline {

// The application that prints a type, as the job's reports name it ("LibreOffice Writer").
const char* officeAppName(OfficeApp app);

// Converts `document` for printing. Before the slot: "Input path contains invalid UTF-8", and
// "{App} is not installed. Office printing requires LibreOffice 7.4+." when `helpers` no longer
// finds the application. Then waits for the slot (in arrival order), calls `on_slot_taken`, and
// converts into the document's path with the extension "pdf"; the converter's errors come
// prefixed "Office to PDF conversion failed: ".
Result<std::unique_ptr<ConvertedOffice>> convertOfficeForPrinting(OfficeConverter& converter,
                                                                  const EnvProbePaths& helpers,
                                                                  const std::filesystem::path& document, OfficeApp app,
                                                                  const std::function<void()>& on_slot_taken);

}  // namespace quireline
