// One record of a page's enhanced metafile, as the Windows page playback reads it before GDI
// sees it: the world transform records and the image record, whose header and bits must lie
// inside the record. The metafile is rendered from a PDF, which is outside input.
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "quireline_ext/printing/emf_records.h"

using lumaquill::fuzz::require;

namespace {

bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> record) {
  return part.data() >= record.data() && part.data() + part.size() <= record.data() + record.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> record(data, size);

  if (quireline::emf::readSetWorldTransform(record)) require(size == 32, "a transform record is 32 bytes");
  if (auto change = quireline::emf::readModifyWorldTransform(record)) {
    require(size == 36, "a transform change is 36 bytes");
    const auto mode = static_cast<std::uint32_t>(change->mode);
    require(mode >= 1 && mode <= 4, "a transform change has a known mode");
  }
  if (auto image = quireline::emf::readStretchDibits(record)) {
    require(size >= 80, "an image record holds its fixed part");
    require(image->bitmap_info.size() >= 40, "an image record holds a whole bitmap header");
    require(within(image->bitmap_info, record), "the bitmap header lies inside the record");
    require(within(image->bits, record), "the bits lie inside the record");
  }
  return 0;
}
