/*
 * Builds a PDF in memory, object by object, and writes it out in one go. Byte offsets are noted as
 * objects are appended, because the cross-reference table at the end must point at each of them.
 */
#include "harness/sample_pdf.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumaquill::test {

std::filesystem::path write_sample_pdf(const std::filesystem::path& path, int pages, double width,
                                       double height) {
  std::ostringstream pdf;
  std::vector<size_t> offsets;  // of objects 1..n
  // Numbers follow call order, so the calls below must keep to the numbers already written into
  // the references.
  auto object = [&](const std::string& body) {
    offsets.push_back(static_cast<size_t>(pdf.tellp()));
    pdf << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
  };
  pdf << "%PDF-1.4\n";
  // 1: catalog, 2: page tree, then a page and its content stream per page.
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::ostringstream kids;
  // Pages take the odd numbers from 3 and their contents the even ones from 4: two pages give kids
  // 3 and 5, contents 4 and 6.
  for (int i = 0; i < pages; ++i) kids << (3 + 2 * i) << " 0 R ";
  object("<< /Type /Pages /Kids [" + kids.str() + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    std::ostringstream page, content;
    page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << width << " " << height
         << "] /Contents " << (4 + 2 * i) << " 0 R >>";
    object(page.str());
    content << "0 0 0 rg " << width / 4 << " " << height / 4 << " " << width / 2 << " " << height / 2
            << " re f";
    std::string stream = content.str();
    object("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  size_t xref = static_cast<size_t>(pdf.tellp());
  pdf << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, hence the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf << line;
  }
  pdf << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pdf.str();
  return path;
}

}  // namespace lumaquill::test
