/*
 * Turns the raw bytes of three kinds of metafile record into plain structs. Each reader first
 * compares the record's length with what its fixed fields need and only then copies fields out
 * through read_at, which checks nothing itself. A record that fails a check comes back as an Err
 * naming the record type. The spans in a StretchDibits borrow the caller's bytes, so those must
 * outlive it.
 */
#include "quireline_ext/printing/emf_records.h"

#include <cstring>
#include <string>

namespace quireline::emf {
namespace {

constexpr std::size_t kRecordHead = 8;  // iType, nSize
constexpr std::size_t kStretchDibitsSize = 80;
constexpr std::size_t kBitmapInfoHeaderSize = 40;

// Callers have checked that `at` + 4 lies inside `bytes`.
template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Callers vouch for four bytes only, so a wider T would read past what they checked.
  static_assert(sizeof(T) == 4);
  T value;
  // Copying the bytes keeps the read valid at offsets that are not aligned for T.
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

Transform read_transform(std::span<const std::uint8_t> record, std::size_t at) {
  Transform t;
  t.m11 = read_at<float>(record, at);
  t.m12 = read_at<float>(record, at + 4);
  t.m21 = read_at<float>(record, at + 8);
  t.m22 = read_at<float>(record, at + 12);
  t.dx = read_at<float>(record, at + 16);
  t.dy = read_at<float>(record, at + 20);
  return t;
}

std::string sized(const char* name, std::size_t size, const char* expected) {
  return std::string(name) + " record of " + std::to_string(size) + " bytes (" + expected + ")";
}

// The part [offset, offset + size) of the record, when it lies inside it.
bool inside(std::span<const std::uint8_t> record, std::uint32_t offset, std::uint32_t size) {
  // The sum is made in 64 bits because in 32 it could wrap: offset 0xFFFFFFF0 with size 0x20 would
  // give 0x10 and pass. A size of zero passes for an offset up to the record's end.
  return static_cast<std::uint64_t>(offset) + size <= record.size();
}

}  // namespace

Result<Transform> readSetWorldTransform(std::span<const std::uint8_t> record) {
  if (record.size() != kRecordHead + 24) return Err(sized("EMR_SETWORLDTRANSFORM", record.size(), "expected 32"));
  return read_transform(record, kRecordHead);
}

Result<TransformChange> readModifyWorldTransform(std::span<const std::uint8_t> record) {
  if (record.size() != kRecordHead + 28) {
    return Err(sized("EMR_MODIFYWORLDTRANSFORM", record.size(), "expected 36"));
  }
  const auto mode = read_at<std::uint32_t>(record, kRecordHead + 24);
  // The cast below relies on this range, since TransformMode names just 1 to 4.
  if (mode < 1 || mode > 4) return Err("EMR_MODIFYWORLDTRANSFORM with unknown mode " + std::to_string(mode));
  return TransformChange{static_cast<TransformMode>(mode), read_transform(record, kRecordHead)};
}

Result<StretchDibits> readStretchDibits(std::span<const std::uint8_t> record) {
  // Fourteen four-byte fields start at byte 24, so the last, index 13, sits at 76 and ends at 80.
  if (record.size() < kStretchDibitsSize) {
    return Err(sized("EMR_STRETCHDIBITS", record.size(), "at least 80 expected"));
  }
  // After iType, nSize and rclBounds (16 bytes): the fields of EMRSTRETCHDIBITS in order.
  const auto field = [&](std::size_t index) { return read_at<std::uint32_t>(record, 24 + 4 * index); };
  const auto signed_field = [&](std::size_t index) { return read_at<std::int32_t>(record, 24 + 4 * index); };
  const std::uint32_t info_offset = field(6), info_size = field(7);
  const std::uint32_t bits_offset = field(8), bits_size = field(9);
  // Also covers the read of the compression field below, which needs bytes 16 to 19 of the header.
  if (info_size < kBitmapInfoHeaderSize) {
    return Err("EMR_STRETCHDIBITS with a bitmap header of " + std::to_string(info_size) + " bytes");
  }
  // Offsets count from the start of the record, head included, which is why they index `record`
  // directly.
  if (!inside(record, info_offset, info_size)) return Err("EMR_STRETCHDIBITS bitmap header outside the record");
  if (!inside(record, bits_offset, bits_size)) return Err("EMR_STRETCHDIBITS bits outside the record");

  StretchDibits image;
  image.dest_x = signed_field(0);
  image.dest_y = signed_field(1);
  image.source_x = signed_field(2);
  image.source_y = signed_field(3);
  image.source_width = signed_field(4);
  image.source_height = signed_field(5);
  image.usage = field(10);
  image.raster_operation = field(11);
  // The destination size comes last in the record, apart from the destination position.
  image.dest_width = signed_field(12);
  image.dest_height = signed_field(13);
  image.bitmap_info = record.subspan(info_offset, info_size);
  image.bits = record.subspan(bits_offset, bits_size);
  image.compression = read_at<std::uint32_t>(image.bitmap_info, 16);
  return image;
}

}  // namespace quireline::emf
