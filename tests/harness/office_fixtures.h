// Office documents for tests and benchmarks, made by LibreOffice itself (soffice --convert-to)
// from a text, a CSV table and a flat ODF presentation, in a private profile. No sample files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumaquill::test {

struct OfficeFixtures {
  std::map<std::string, std::vector<std::filesystem::path>> by_type;  // "docx" -> documents
  std::string failure;                                                // empty when all were made
  bool ok() const { return failure.empty(); }
};

// Makes `count` different documents of each type in `dir` (doc, docx, odt from text; xls, xlsx,
// ods from CSV; ppt, pptx, odp from a presentation). One LibreOffice run per type.
OfficeFixtures make_office_fixtures(const std::filesystem::path& dir, const std::vector<std::string>& types,
                                    int count = 1);

// A LibreOffice profile in `dir` that skips the graphics self-tests LibreOffice runs at every
// headless start of a profile that has not recorded its version (seconds each, many more on a
// busy machine). The converter under test prepares its own profile the same way.
void prepare_office_profile(const std::filesystem::path& dir);

// The processes in a process group, and a process's command name ("soffice.bin").
std::vector<int> processes_in_group(int group);
std::string process_name(int pid);

}  // namespace lumaquill::test
