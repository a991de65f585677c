// One PDF rendering at a time in the whole process.
//
// Rendering a document page by page holds large parser and font caches; running several at once
// would multiply the memory without making any of them faster on a machine the agent shares
// with its user. Jobs waiting here do not block downloads, conversions or other printing.
#pragma once

#include <mutex>

namespace quireline {

// Holds the process-wide PDF rendering slot until destroyed.
class PdfRenderingSlot {
 public:
  PdfRenderingSlot() : lock_(mutex()) {}
  PdfRenderingSlot(const PdfRenderingSlot&) = delete;
  PdfRenderingSlot& operator=(const PdfRenderingSlot&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;  // created on first use, lives for the process
    return m;
  }
  std::lock_guard<std::mutex> lock_;
};

}  // namespace quireline
