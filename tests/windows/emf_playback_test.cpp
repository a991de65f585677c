// A page's metafile played through the record filter onto a 32-bit memory canvas, which takes no
// JPEG or PNG itself: images of those formats are decoded and drawn, the world transform records
// land relative to the page's transform, and malformed records stop playback before anything is
// read from outside them.
#include <gtest/gtest.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "quireline_ext/platform/windows/com_scope.h"
#include "quireline_ext/platform/windows/emf_playback.h"
#include "quireline_ext/printing/emf_records.h"

namespace quireline::windows {
namespace {

// White without the top byte, which at() and untouched() mask off before they compare.
constexpr std::uint32_t kWhite = 0xFFFFFF;

// A white top-down 32-bit DIB section selected into a memory DC in the advanced graphics mode.
class Canvas {
 public:
  static constexpr int kSize = 100;
  // Advanced graphics mode is needed because SetWorldTransform fails on a DC in the default
  // compatible mode.
  Canvas() {
    dc_ = ::CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kSize;
    // A negative height makes the bitmap top-down, so row 0 is the top one and pixel (x, y) is
    // found at y * kSize + x. Rows of 32-bit pixels need no padding.
    info.bmiHeader.biHeight = -kSize;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // The pixel memory belongs to the bitmap, so this pointer is valid only until the destructor
    // deletes bitmap_.
    pixels_ = static_cast<std::uint32_t*>(bits);
    // The DC's original bitmap is kept because the destructor has to select it back: a bitmap
    // should not be deleted while it is selected into a DC.
    previous_ = ::SelectObject(dc_, bitmap_);
    for (int i = 0; i < kSize * kSize; ++i) pixels_[i] = kWhite;
    ::SetGraphicsMode(dc_, GM_ADVANCED);
  }
  // The destructor deletes the DC and the bitmap, so a copy would delete both a second time.
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() {
    ::SelectObject(dc_, previous_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  // 0xRRGGBB
  std::uint32_t at(int x, int y) const {
    ::GdiFlush();
    // GDI may batch drawing calls, hence the flush before the memory is read. The top byte of a
    // 32-bit BI_RGB pixel carries no colour and is masked off.
    return pixels_[y * kSize + x] & 0xFFFFFF;
  }
  // Shows that a refused record drew nothing at all, not merely nothing at a few sampled points.
  bool untouched() const {
    ::GdiFlush();
    for (int i = 0; i < kSize * kSize; ++i) {
      if ((pixels_[i] & 0xFFFFFF) != kWhite) return false;
    }
    return true;
  }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  std::uint32_t* pixels_ = nullptr;
};

// Each channel is compared on its own, as signed values so that a negative difference does not
// wrap. With tolerance 12, 0xC03C28 matches 0xC83C28 (red is off by 8), while 0xB83C28 does not
// (off by 16). Tolerance 0 asks for equality.
bool close_to(std::uint32_t rgb, std::uint32_t expected, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((rgb >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)) >
        tolerance) {
      return false;
    }
  }
  return true;
}

// A solid `rgb` image of `width` x `height` encoded by WIC as `container` (JPEG or PNG).
std::vector<std::uint8_t> encode_solid_image(const GUID& container, UINT width, UINT height, std::uint32_t rgb) {
  // Stays empty when a step below fails, which is what the caller asserts on.
  std::vector<std::uint8_t> encoded;
  IWICImagingFactory* factory = nullptr;
  IStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  IPropertyBag2* options = nullptr;
  // Rows are packed without padding, three bytes to a pixel, so the stride passed to WritePixels
  // is width * 3: for 16 x 12 pixels that is 48 bytes a row and 576 in all.
  std::vector<BYTE> row_major(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < row_major.size(); i += 3) {
    // The pixel format wants blue first: 0xC83C28 is stored as 28 3C C8.
    row_major[i] = rgb & 0xFF;
    row_major[i + 1] = (rgb >> 8) & 0xFF;
    row_major[i + 2] = (rgb >> 16) & 0xFF;
  }
  // SetPixelFormat writes back the format the encoder will really use. The chain below compares it
  // again, because WritePixels would otherwise be fed bytes in the wrong layout.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The && chain stops at the first failure, so no later call goes through a pointer that was
  // never filled. The frame is committed before the encoder, and the file is complete only after
  // both. COM must already be initialised on this thread; the test's ComForThread does that.
  bool done =
      SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(::CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
      SUCCEEDED(factory->CreateEncoder(container, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&frame, &options)) && SUCCEEDED(frame->Initialize(options)) &&
      SUCCEEDED(frame->SetSize(width, height)) && SUCCEEDED(frame->SetPixelFormat(&format)) &&
      format == GUID_WICPixelFormat24bppBGR &&
      SUCCEEDED(frame->WritePixels(height, width * 3, static_cast<UINT>(row_major.size()), row_major.data())) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
  if (done) {
    // The memory belongs to the stream, which frees it on its last release, so the bytes are
    // copied out before the objects are released.
    HGLOBAL memory = nullptr;
    STATSTG stat{};
    // The length comes from the stream and not from the memory block, which can be larger than
    // what was written.
    if (SUCCEEDED(::GetHGlobalFromStream(stream, &memory)) && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME))) {
      const auto* bytes = static_cast<const std::uint8_t*>(::GlobalLock(memory));
      encoded.assign(bytes, bytes + stat.cbSize.QuadPart);
      ::GlobalUnlock(memory);
    }
  }
  // Runs after success and failure alike; pointers the chain never reached are still null and are
  // skipped.
  for (IUnknown* object : std::initializer_list<IUnknown*>{options, frame, encoder, stream, factory}) {
    if (object != nullptr) object->Release();
  }
  return encoded;
}

// A metafile holding one StretchDIBits of `file` (a JPEG or PNG file, `compression` BI_JPEG or
// BI_PNG) drawn into `dest`. Wine's metafile DC records no JPEG or PNG image, so a plain bitmap of
// the same size is recorded and its record then given the file, as Windows records it: the
// header with the compression and the file's size, the file as the bits.
HENHMETAFILE record_image(const std::vector<std::uint8_t>& file, DWORD compression, int width, int height,
                          const RECT& dest) {
  HDC recorder = ::CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // The pixel values do not matter, as they are dropped with the recorded bits; only the record's
  // geometry and raster operation are kept.
  std::vector<std::uint32_t> placeholder(static_cast<std::size_t>(width) * height, 0);
  ::StretchDIBits(recorder, dest.left, dest.top, dest.right - dest.left, dest.bottom - dest.top, 0, 0, width, height,
                  placeholder.data(), &info, DIB_RGB_COLORS, SRCCOPY);
  HENHMETAFILE recorded = ::CloseEnhMetaFile(recorder);
  // Asked with a null buffer, GetEnhMetaFileBits returns the size needed; the second call fills
  // the buffer.
  std::vector<std::uint8_t> bytes(::GetEnhMetaFileBits(recorded, 0, nullptr));
  ::GetEnhMetaFileBits(recorded, static_cast<UINT>(bytes.size()), bytes.data());
  ::DeleteEnhMetaFile(recorded);

  std::vector<std::uint8_t> spliced;
  // Every record opens with a four-byte type and a four-byte size that counts the whole record, so
  // adding the size leads to the next one. The fields are copied out with memcpy to avoid reading
  // a byte buffer through a DWORD pointer.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    DWORD type, size;
    std::memcpy(&type, bytes.data() + at, 4);
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (type != EMR_STRETCHDIBITS) {
      spliced.insert(spliced.end(), bytes.begin() + at, bytes.begin() + at + size);
    } else {
      EMRSTRETCHDIBITS image;
      // The fixed part carries over the recorded destination, source size and raster operation;
      // only the offsets, lengths and record size are replaced below.
      std::memcpy(&image, bytes.data() + at, sizeof image);
      BITMAPINFOHEADER header = info.bmiHeader;
      // For BI_JPEG and BI_PNG the bit count is 0, as the image file itself defines it.
      header.biBitCount = 0;
      header.biCompression = compression;
      header.biSizeImage = static_cast<DWORD>(file.size());
      // Metafile records are a multiple of four bytes long, so a file of 573 bytes takes up 576.
      // cbBitsSrc keeps the unpadded length, so a reader gets the file without the filler.
      const DWORD padded = static_cast<DWORD>((file.size() + 3) / 4 * 4);
      // Offsets count from the start of the record: the 40-byte header follows the 80-byte fixed
      // part, and the file starts at 120.
      image.offBmiSrc = sizeof image;
      image.cbBmiSrc = sizeof header;
      image.offBitsSrc = sizeof image + sizeof header;
      image.cbBitsSrc = static_cast<DWORD>(file.size());
      image.emr.nSize = sizeof image + sizeof header + padded;
      const std::size_t from = spliced.size();
      // The resize also zeroes the padding bytes after the file.
      spliced.resize(from + image.emr.nSize, 0);
      std::memcpy(spliced.data() + from, &image, sizeof image);
      std::memcpy(spliced.data() + from + sizeof image, &header, sizeof header);
      std::memcpy(spliced.data() + from + image.offBitsSrc, file.data(), file.size());
    }
    at += size;
  }
  // The metafile header states the total length, which changed with the splice. Its record count
  // still holds, because one record was replaced by one.
  const DWORD total = static_cast<DWORD>(spliced.size());
  std::memcpy(spliced.data() + offsetof(ENHMETAHEADER, nBytes), &total, 4);
  return ::SetEnhMetaFileBits(total, spliced.data());
}

// The records of one type in a metafile, as GDI stores them.
std::vector<std::vector<std::uint8_t>> records_of_type(HENHMETAFILE metafile, DWORD type) {
  std::vector<std::uint8_t> bytes(::GetEnhMetaFileBits(metafile, 0, nullptr));
  ::GetEnhMetaFileBits(metafile, static_cast<UINT>(bytes.size()), bytes.data());
  std::vector<std::vector<std::uint8_t>> found;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    DWORD record_type, size;
    std::memcpy(&record_type, bytes.data() + at, 4);
    std::memcpy(&size, bytes.data() + at + 4, 4);
    // A size below the eight-byte head would keep the walk from moving on properly, and one past
    // the end would copy from outside the buffer; either ends the search with what was found so
    // far.
    if (size < 8 || at + size > bytes.size()) break;
    if (record_type == type) found.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    at += size;
  }
  return found;
}

TEST(PagePlayback, JpegAndPngImagesThePrinterCannotTakeAreDecodedAndDrawn) {
  // Declared ahead of the loop so that COM is up for both the encoding and the decoding during
  // playback.
  ComForThread com;
  struct Case {
    const char* name;
    GUID container;
    DWORD compression;
    std::uint32_t colour;
    int tolerance;  // JPEG is lossy
  };
  const Case cases[] = {
      {"JPEG", GUID_ContainerFormatJpeg, BI_JPEG, 0xC83C28, 12},
      {"PNG", GUID_ContainerFormatPng, BI_PNG, 0x2864B4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = encode_solid_image(c.container, 16, 12, c.colour);
    ASSERT_FALSE(file.empty()) << "WIC could not encode the image";
    HENHMETAFILE metafile = record_image(file, c.compression, 16, 12, RECT{10, 10, 50, 40});
    ASSERT_NE(metafile, nullptr);
    // The file went into the record whole: the filter decodes it from there.
    const auto images = records_of_type(metafile, EMR_STRETCHDIBITS);
    ASSERT_EQ(images.size(), 1u);
    auto read = emf::readStretchDibits(images[0]);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->compression, c.compression);
    // The reader's span must equal the file byte for byte, so the record's padding must not be
    // counted in.
    EXPECT_EQ(std::vector<std::uint8_t>(read->bits.begin(), read->bits.end()), file);

    Canvas canvas;
    // Same size as the recorded destination, 40 x 30, but moved by (10, 20). An image drawn at its
    // recorded place would cover (40, 26), one of the points expected to stay white.
    const RECT target{20, 30, 60, 60};
    EXPECT_TRUE(playPageMetafile(canvas.dc(), metafile, target));
    ::DeleteEnhMetaFile(metafile);

    // Inside the target a few pixels away from its edges: the image's colour.
    for (auto [x, y] : {std::pair{40, 45}, {23, 33}, {56, 33}, {23, 56}, {56, 56}}) {
      EXPECT_TRUE(close_to(canvas.at(x, y), c.colour, c.tolerance))
          << "(" << x << "," << y << ") is " << std::hex << canvas.at(x, y);
    }
    // Outside it: untouched.
    for (auto [x, y] : {std::pair{5, 5}, {16, 45}, {64, 45}, {40, 26}, {40, 64}, {95, 95}}) {
      EXPECT_EQ(canvas.at(x, y), kWhite) << "(" << x << "," << y << ")";
    }
    // The playback left the canvas's world transform as it found it.
    XFORM after{};
    ASSERT_TRUE(::GetWorldTransform(canvas.dc(), &after));
    // A fresh canvas has the identity transform, hence scale 1 and offset 0.
    EXPECT_EQ(after.eM11, 1.0f);
    EXPECT_EQ(after.eDx, 0.0f);
  }
}

// A world transform record: SETWORLDTRANSFORM when `mode` is absent, MODIFYWORLDTRANSFORM
// otherwise; `size` is what the record says of itself (and how long it is).
std::vector<std::uint8_t> transform_record(const XFORM& transform, std::optional<DWORD> mode, DWORD size) {
  // The buffer is exactly as long as the record claims, so the wrong-size cases differ from valid
  // ones in length and not just in the field.
  std::vector<std::uint8_t> record(size);
  const DWORD type = mode ? EMR_MODIFYWORLDTRANSFORM : EMR_SETWORLDTRANSFORM;
  std::memcpy(record.data(), &type, 4);
  std::memcpy(record.data() + 4, &size, 4);
  // The transform takes bytes 8 to 31 and the mode bytes 32 to 35. Each is written only if it
  // fits, so a 28-byte record carries neither.
  if (size >= 32) std::memcpy(record.data() + 8, &transform, sizeof transform);
  if (mode && size >= 36) std::memcpy(record.data() + 32, &*mode, 4);
  return record;
}

// Only a view: the vector has to outlive the pointer.
const ENHMETARECORD* as_record(const std::vector<std::uint8_t>& bytes) {
  return reinterpret_cast<const ENHMETARECORD*>(bytes.data());
}

TEST(PagePlayback, WorldTransformRecordsApplyRelativeToThePagesTransform) {
  const XFORM base{1, 0, 0, 1, 30, 20};  // the page's own placement: 30 right, 20 down
  const XFORM doubled{2, 0, 0, 2, 0, 0};
  const XFORM shifted{1, 0, 0, 1, 10, 10};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    XFORM before;  // the canvas's transform when the record comes
    std::optional<XFORM> expected;
  };
  // Worked for x, with the canvas at x + 10 and the page at x + 30. Set doubles and then places
  // the page: 2x + 30. Left-multiply applies the record before the current transform: 2x + 10.
  // Right-multiply applies it after: 2(x + 10) = 2x + 20. Neither multiply adds the page's
  // transform again. The last six have a wrong size or a mode outside 1 to 4 and expect refusal.
  const Case cases[] = {
      {"set: the record's transform, then the page's", transform_record(doubled, std::nullopt, 32), shifted,
       XFORM{2, 0, 0, 2, 30, 20}},
      {"modify, identity: the page's transform", transform_record(doubled, 1, 36), shifted, base},
      {"modify, left-multiply", transform_record(doubled, 2, 36), shifted, XFORM{2, 0, 0, 2, 10, 10}},
      {"modify, right-multiply", transform_record(doubled, 3, 36), shifted, XFORM{2, 0, 0, 2, 20, 20}},
      {"modify, set: the record's transform, then the page's", transform_record(doubled, 4, 36), shifted,
       XFORM{2, 0, 0, 2, 30, 20}},
      {"set of 36 bytes", transform_record(doubled, std::nullopt, 36), shifted, std::nullopt},
      {"set of 28 bytes", transform_record(doubled, std::nullopt, 28), shifted, std::nullopt},
      {"modify of 32 bytes", transform_record(doubled, 2, 32), shifted, std::nullopt},
      {"modify of 40 bytes", transform_record(doubled, 2, 40), shifted, std::nullopt},
      {"modify, mode 0", transform_record(doubled, 0, 36), shifted, std::nullopt},
      {"modify, mode 5", transform_record(doubled, 5, 36), shifted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas;
    // The starting offset differs from the page's, so a result that wrongly kept or dropped the
    // current transform shows in eDx and eDy.
    ASSERT_TRUE(::SetWorldTransform(canvas.dc(), &c.before));
    const bool played = playPageRecord(canvas.dc(), nullptr, as_record(c.record), 0, base);
    ASSERT_EQ(played, c.expected.has_value());
    if (!played) continue;
    XFORM now{};
    ASSERT_TRUE(::GetWorldTransform(canvas.dc(), &now));
    // Exact comparison works here because the values are small whole numbers, which floats hold
    // exactly.
    EXPECT_EQ(now.eM11, c.expected->eM11);
    EXPECT_EQ(now.eM22, c.expected->eM22);
    EXPECT_EQ(now.eDx, c.expected->eDx);
    EXPECT_EQ(now.eDy, c.expected->eDy);
    // A 10 x 10 square drawn at the origin lands where the transform puts it.
    const RECT square{0, 0, 10, 10};
    ::FillRect(canvas.dc(), &square, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    // For the plain set record the square covers x 30 to 49. Its centre is at 5 * 2 + 30 = 40,
    // far_x is 9 * 2 + 30 - 1 = 47 and still black, and far_x + 3 = 50 is the first white column.
    // An unscaled square would end at 39 and fail at 47.
    const int centre_x = static_cast<int>(5 * c.expected->eM11 + c.expected->eDx);
    const int centre_y = static_cast<int>(5 * c.expected->eM22 + c.expected->eDy);
    const int far_x = static_cast<int>(9 * c.expected->eM11 + c.expected->eDx) - 1;
    EXPECT_EQ(canvas.at(centre_x, centre_y), 0u);
    EXPECT_EQ(canvas.at(far_x, centre_y), 0u);
    EXPECT_EQ(canvas.at(far_x + 3, centre_y), kWhite);
    // Drawn without any transform, the square would cover this point; each expected offset is at
    // least 10.
    EXPECT_EQ(canvas.at(5, 5), kWhite);
  }
}

// A page of 20 x 20 mm with a 10 x 10 black square: drawn at `x` with no transform record, or
// at 0 after a SETWORLDTRANSFORM that moves it by `x`.
HENHMETAFILE page_with_square(int x, bool through_transform) {
  // The frame is given in hundredths of a millimetre. Without it GDI would fit the frame to the
  // drawing, and the square's place on the page would be lost.
  const RECT frame{0, 0, 2000, 2000};
  HDC recorder = ::CreateEnhMetaFileW(nullptr, nullptr, &frame, nullptr);
  if (recorder == nullptr) return nullptr;
  ::SetGraphicsMode(recorder, GM_ADVANCED);
  RECT square{x, 0, x + 10, 10};
  if (through_transform) {
    const XFORM moved{1, 0, 0, 1, static_cast<FLOAT>(x), 0};
    ::SetWorldTransform(recorder, &moved);
    // The square goes back to the origin, since the transform now supplies the shift; both
    // variants describe the same picture.
    square = RECT{0, 0, 10, 10};
  }
  ::FillRect(recorder, &square, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
  return ::CloseEnhMetaFile(recorder);
}

// The smallest rectangle holding the canvas's black pixels; empty when there are none.
RECT black_bounds(const Canvas& canvas) {
  // Starts inside out, so the first black pixel sets all four sides. Without one, right stays
  // below left, which the caller checks. Right and bottom name the last black pixel, unlike the
  // usual exclusive RECT edges.
  RECT found{Canvas::kSize, Canvas::kSize, -1, -1};
  for (int y = 0; y < Canvas::kSize; ++y) {
    for (int x = 0; x < Canvas::kSize; ++x) {
      if (canvas.at(x, y) != 0) continue;
      found = RECT{std::min<LONG>(found.left, x), std::min<LONG>(found.top, y), std::max<LONG>(found.right, x),
                   std::max<LONG>(found.bottom, y)};
    }
  }
  return found;
}

// What a transform record moves is placed on the page as the page is: fitted onto its target.
TEST(PagePlayback, WhatATransformRecordMovesStaysFittedOntoTheTarget) {
  const RECT target{20, 20, 80, 80};
  Canvas direct, transformed;
  HENHMETAFILE plain = page_with_square(12, false), moved = page_with_square(12, true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(moved, nullptr);
  // Makes sure the second page really holds the record under test; without it the two pages could
  // match for no good reason.
  ASSERT_EQ(records_of_type(moved, EMR_SETWORLDTRANSFORM).size(), 1u);
  EXPECT_TRUE(playPageMetafile(direct.dc(), plain, target));
  EXPECT_TRUE(playPageMetafile(transformed.dc(), moved, target));
  ::DeleteEnhMetaFile(plain);
  ::DeleteEnhMetaFile(moved);

  const RECT expected = black_bounds(direct), got = black_bounds(transformed);
  // Two empty canvases would have equal bounds, so the reference must have drawn something before
  // the comparison counts.
  ASSERT_GE(expected.right, expected.left) << "the plain page drew nothing";
  EXPECT_GE(expected.left, target.left) << "the plain page is not on its target";
  for (auto [want, have] : {std::pair{expected.left, got.left}, {expected.top, got.top},
                            {expected.right, got.right}, {expected.bottom, got.bottom}}) {
    // One pixel of slack for rounding, as the two pages reach device coordinates by different
    // routes.
    EXPECT_LE(std::abs(want - have), 1) << "square at (" << got.left << "," << got.top << ")-(" << got.right << ","
                                        << got.bottom << "), fitted at (" << expected.left << "," << expected.top
                                        << ")-(" << expected.right << "," << expected.bottom << ")";
  }
}

// An EMR_STRETCHDIBITS record of a 2 x 2 32-bit bitmap: the fixed part, its header, its bits.
struct ImageRecord {
  std::vector<std::uint8_t> bytes;
  // Does no bounds check: at + 4 must lie within bytes, which is why the cases that change the
  // length resize before they put.
  void put(std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
};
ImageRecord image_record() {
  ImageRecord r;
  // 80 bytes of fixed part, 40 of header and 2 x 2 x 4 = 16 of pixels make 136. The resize zeroes
  // the rest, so the source origin is (0, 0).
  r.bytes.resize(80 + 40 + 16);
  r.put(0, EMR_STRETCHDIBITS);
  r.put(4, static_cast<std::uint32_t>(r.bytes.size()));
  r.put(24, 10);          // xDest
  r.put(28, 20);          // yDest
  r.put(40, 2);           // cxSrc
  r.put(44, 2);           // cySrc
  r.put(48, 80);          // offBmiSrc
  r.put(52, 40);          // cbBmiSrc
  r.put(56, 120);         // offBitsSrc
  r.put(60, 16);          // cbBitsSrc
  r.put(64, DIB_RGB_COLORS);
  r.put(68, SRCCOPY);
  r.put(72, 30);          // cxDest
  r.put(76, 30);          // cyDest
  r.put(80, 40);          // biSize
  r.put(84, 2);           // biWidth
  r.put(88, 2);           // biHeight
  // Two 16-bit fields share this word, planes in the low half and bit count in the high half:
  // 0x00200001.
  r.put(92, 1 | (32 << 16));  // biPlanes, biBitCount
  r.put(96, BI_RGB);
  for (std::size_t at = 120; at < 136; at += 4) r.put(at, 0x000000);  // black pixels
  return r;
}

TEST(PagePlayback, ImageRecordsArePlayedOnlyWhenWhatTheyNameLiesInside) {
  {
    // The unspoiled record has to pass first, so that the refusals below can be put down to the
    // one thing each case changes.
    auto good = image_record();
    auto read = emf::readStretchDibits(good.bytes);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->dest_x, 10);
    EXPECT_EQ(read->dest_y, 20);
    EXPECT_EQ(read->dest_width, 30);
    EXPECT_EQ(read->source_height, 2);
    EXPECT_EQ(read->raster_operation, static_cast<std::uint32_t>(SRCCOPY));
    EXPECT_EQ(read->compression, static_cast<std::uint32_t>(BI_RGB));
    EXPECT_EQ(read->bitmap_info.size(), 40u);
    EXPECT_EQ(read->bits.size(), 16u);
    Canvas canvas;
    EXPECT_TRUE(playPageRecord(canvas.dc(), nullptr, as_record(good.bytes), 0, XFORM{1, 0, 0, 1, 0, 0}));
    // The image covers x 10 to 39 and y 20 to 49, so this point is in its middle.
    EXPECT_EQ(canvas.at(25, 35), 0u) << "a well-formed image is drawn";
  }
  for (DWORD compression : {BI_JPEG, BI_PNG}) {
    SCOPED_TRACE(compression == BI_JPEG ? "bits that are no JPEG" : "bits that are no PNG");
    ComForThread com;
    auto undecodable = image_record();
    // Only the compression changes: the offsets and lengths still fit, but sixteen zero bytes are
    // neither format, so the refusal has to come from decoding.
    undecodable.put(96, compression);
    Canvas canvas;
    EXPECT_FALSE(playPageRecord(canvas.dc(), nullptr, as_record(undecodable.bytes), 0, XFORM{1, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(canvas.untouched());
  }
  struct Case {
    const char* name;
    void (*spoil)(ImageRecord&);
  };
  // Each case breaks one limit of the 136-byte record. A header at 120 would end at 160, and 17
  // bytes of bits would end at 137. The wrapping offsets catch 32-bit sums: 0xFFFFFFF0 + 40 comes
  // out as 24 and 0xFFFFFFFC + 8 as 4, both seemingly inside.
  const Case cases[] = {
      {"shorter than the fixed part", [](ImageRecord& r) { r.bytes.resize(79); r.put(4, 79); }},
      {"header smaller than BITMAPINFOHEADER", [](ImageRecord& r) { r.put(52, 39); }},
      {"header beyond the record", [](ImageRecord& r) { r.put(48, 120); }},
      {"header offset wraps around", [](ImageRecord& r) { r.put(48, 0xFFFFFFF0u); }},
      {"bits one byte longer than the record", [](ImageRecord& r) { r.put(60, 17); }},
      {"bits beyond the record", [](ImageRecord& r) { r.put(56, 4096); }},
      {"bits offset wraps around", [](ImageRecord& r) { r.put(56, 0xFFFFFFFCu); r.put(60, 8); }},
      {"record cut before its bits", [](ImageRecord& r) { r.bytes.resize(124); r.put(4, 124); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spoiled = image_record();
    c.spoil(spoiled);
    EXPECT_FALSE(emf::readStretchDibits(spoiled.bytes).ok());
    Canvas canvas;
    // The player is checked besides the reader: it must return false and leave the canvas white.
    EXPECT_FALSE(playPageRecord(canvas.dc(), nullptr, as_record(spoiled.bytes), 0, XFORM{1, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(canvas.untouched());
  }
}

TEST(PagePlayback, ARightToLeftLayoutIsNotTakenOver) {
  Canvas canvas;
  EMRSETLAYOUT record{};
  record.emr.iType = EMR_SETLAYOUT;
  record.emr.nSize = sizeof record;
  record.iMode = LAYOUT_RTL;
  // The record counts as played, since false would stop the page, yet the layout must stay 0: a
  // right-to-left DC would mirror everything drawn after it.
  EXPECT_TRUE(playPageRecord(canvas.dc(), nullptr, reinterpret_cast<const ENHMETARECORD*>(&record), 0, XFORM{1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(::GetLayout(canvas.dc()), 0u);
}

}  // namespace
}  // namespace quireline::windows
