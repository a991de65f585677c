/*
 * Produces office documents by writing small plain sources and letting a headless soffice convert
 * them, and looks up processes in /proc. make_office_fixtures prepares one profile, then for each
 * type writes the sources, passes them all to a single soffice run and checks that the outputs
 * exist. The runs follow one another, since they share that profile. The process helpers stand
 * apart and read only what the kernel shows at that moment.
 */
#include "harness/office_fixtures.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "quireline_ext/platform/child_process.h"

namespace lumaquill::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgramDir = "/usr/lib/libreoffice/program";

// Picks the source LibreOffice can turn into `type`. Any type not named here, not just ppt, pptx
// and odp, gets the presentation source.
std::string source_extension(const std::string& type) {
  if (type == "doc" || type == "docx" || type == "odt") return "txt";
  if (type == "xls" || type == "xlsx" || type == "ods") return "csv";
  return "fodp";
}

// `n` goes into the content so that the documents of one type differ. In the table with n = 3, row
// 2 reads "item 2,6,3"; in the presentation only the first slide carries the number.
void write_source(const fs::path& file, const std::string& kind, int n) {
  std::ofstream out(file);
  const std::string tag = "document " + std::to_string(n);
  if (kind == "txt") {
    out << "A letter for the printer, " << tag << ".\n\nDear reader,\nthis page was written by a test.\n";
  } else if (kind == "csv") {
    out << "item,count,price\n";
    for (int row = 1; row <= 20; ++row) out << "item " << row << "," << row * n << "," << row * 1.5 << "\n";
  } else {
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slides, )"
        << tag << R"(</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Second slide</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body></office:document>
)";
  }
}

}  // namespace

void prepare_office_profile(const fs::path& dir) {
  const fs::path settings = dir / "user" / "registrymodifications.xcu";
  // A profile that already has settings is left alone, so repeated calls are cheap and keep what
  // soffice wrote there.
  if (fs::exists(settings)) return;
  fs::create_directories(settings.parent_path());
  std::ifstream rc(kProgramDir / "bootstraprc");
  std::string line, version;
  std::smatch match;
  while (std::getline(rc, line)) {
    // Takes the first number pair on the line: "ProductKey=LibreOffice 7.3" gives "7.3". Without
    // such a line the version stays empty.
    if (line.rfind("ProductKey=", 0) == 0 && std::regex_search(line, match, std::regex(R"((\d+\.\d+))"))) version = match[1];
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a soffice can read it.
  std::ofstream(settings) << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>)"
                          << version << R"(</value></prop></item>
</oor:items>
)";
}

OfficeFixtures make_office_fixtures(const fs::path& dir, const std::vector<std::string>& types, int count) {
  OfficeFixtures made;
  const fs::path profile = dir / "fixture-profile";
  prepare_office_profile(profile);
  for (const std::string& type : types) {
    const fs::path out = dir / type;
    fs::create_directories(out);
    const std::string kind = source_extension(type);
    quireline::ChildProgram soffice;
    soffice.program = kProgramDir / "soffice";
    // The profile is passed as a file URL with the path appended as it stands, so `dir` has to be
    // absolute.
    soffice.args = {"--headless", "--norestore", "--nolockcheck", "-env:UserInstallation=file://" + profile.string(),
                    "--convert-to", type, "--outdir", out.string()};
    std::vector<fs::path> expected;
    for (int n = 1; n <= count; ++n) {
      const fs::path source = dir / (type + "-source-" + std::to_string(n) + "." + kind);
      write_source(source, kind, n);
      soffice.args.push_back(source.string());
      // soffice names an output after its source's stem: docx-source-1.txt becomes
      // docx/docx-source-1.docx. The type in the source name keeps the sources of different types
      // apart in `dir`.
      expected.push_back(out / (source.stem().string() + "." + type));
    }
    auto run = quireline::ChildProcess::start(soffice);
    if (!run) {
      made.failure = "soffice did not start: " + run.error();
      return made;
    }
    auto code = (*run)->wait(std::chrono::minutes(3));
    (*run)->stop(std::chrono::seconds(1));
    // Success is judged by the files, not by the exit code, which only goes into the message. On a
    // failure the types finished earlier stay in by_type.
    for (const fs::path& file : expected) {
      if (!fs::exists(file)) {
        made.failure = "soffice made no " + file.string() + " (exit code " + (code ? std::to_string(*code) : "none") + ")";
        return made;
      }
    }
    made.by_type[type] = expected;
  }
  return made;
}

std::vector<int> processes_in_group(int group) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; everything else there is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = text.rfind(')');
    // A process that ended after the listing leaves an empty text and is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    // A zombie has already exited and only waits to be reaped, so it does not count as running.
    if (pgrp == group && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // The kernel cuts this name to 15 characters. The result is empty when the process is gone.
  std::getline(comm, name);
  return name;
}

}  // namespace lumaquill::test
