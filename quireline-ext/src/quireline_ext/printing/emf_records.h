// The few records of an enhanced metafile that page playback looks into, read from their bytes.
// A page's metafile is rendered from a PDF, which is outside input: every size and offset in a
// record is checked against the record's own length before anything is read.
#pragma once

#include <cstdint>
#include <span>

#include "quireline_ext/utils/result.h"

namespace quireline::emf {

inline constexpr std::uint32_t kSetWorldTransform = 35;
inline constexpr std::uint32_t kModifyWorldTransform = 36;
inline constexpr std::uint32_t kStretchDibits = 81;
inline constexpr std::uint32_t kSetLayout = 115;

inline constexpr std::uint32_t kCompressionJpeg = 4;  // BI_JPEG
inline constexpr std::uint32_t kCompressionPng = 5;   // BI_PNG

// An XFORM as the record carries it.
struct Transform {
  float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};

// MWT_IDENTITY, MWT_LEFTMULTIPLY, MWT_RIGHTMULTIPLY and MWT_SET.
enum class TransformMode : std::uint32_t { identity = 1, left_multiply = 2, right_multiply = 3, set = 4 };

struct TransformChange {
  TransformMode mode;
  Transform transform;
};

// The parts of an EMR_STRETCHDIBITS record that drawing it needs; the spans point into the record.
struct StretchDibits {
  std::int32_t dest_x, dest_y, dest_width, dest_height;
  std::int32_t source_x, source_y, source_width, source_height;
  std::uint32_t usage;
  std::uint32_t raster_operation;
  std::uint32_t compression;                      // the bitmap header's biCompression
  std::span<const std::uint8_t> bitmap_info;      // BITMAPINFOHEADER and what follows it
  std::span<const std::uint8_t> bits;             // pixels, or the JPEG/PNG file for those
};

// `record` is the whole record, its length the record's nSize.
Result<Transform> readSetWorldTransform(std::span<const std::uint8_t> record);     // exactly 32 bytes
Result<TransformChange> readModifyWorldTransform(std::span<const std::uint8_t> record);  // 36 bytes, mode 1-4
Result<StretchDibits> readStretchDibits(std::span<const std::uint8_t> record);

}  // namespace quireline::emf
