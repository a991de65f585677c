#include "quireline_ext/platform/windows/emf_playback.h"

#include <wincodec.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quireline_ext/platform/windows/com_scope.h"
#include "quireline_ext/printing/emf_records.h"

namespace quireline::windows {
namespace {

constexpr DWORD kCheckPngFormat = 4120;  // CHECKPNGFORMAT; mingw-w64's wingdi.h lacks it

// One COM interface pointer, released at the end of its scope.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (ptr_ != nullptr) ptr_->Release();
  }
  T** out() { return &ptr_; }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
};

XFORM to_xform(const emf::Transform& t) { return XFORM{t.m11, t.m12, t.m21, t.m22, t.dx, t.dy}; }

bool set_relative_to(HDC dc, const XFORM& base, const emf::Transform& transform) {
  const XFORM change = to_xform(transform);
  return ::SetWorldTransform(dc, &base) && ::ModifyWorldTransform(dc, &change, MWT_LEFTMULTIPLY);
}

bool play_modify_transform(HDC dc, const XFORM& base, const emf::TransformChange& change) {
  const XFORM transform = to_xform(change.transform);
  switch (change.mode) {
    case emf::TransformMode::identity:
      return ::SetWorldTransform(dc, &base);
    case emf::TransformMode::left_multiply:
      return ::ModifyWorldTransform(dc, &transform, MWT_LEFTMULTIPLY);
    case emf::TransformMode::right_multiply:
      return ::ModifyWorldTransform(dc, &transform, MWT_RIGHTMULTIPLY);
    case emf::TransformMode::set:
      return set_relative_to(dc, base, change.transform);
  }
  return false;
}

// Whether the printer behind `dc` takes this JPEG or PNG file as it is.
bool printer_takes(HDC dc, DWORD check, std::span<const std::uint8_t> image) {
  if (image.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (::ExtEscape(dc, QUERYESCSUPPORT, sizeof check, reinterpret_cast<LPCSTR>(&check), 0, nullptr) <= 0) {
    return false;
  }
  std::uint32_t answer = 0;
  return ::ExtEscape(dc, static_cast<int>(check), static_cast<int>(image.size()),
                     reinterpret_cast<LPCSTR>(image.data()), sizeof answer, reinterpret_cast<LPSTR>(&answer)) > 0 &&
         answer != 0;
}

struct DecodedImage {
  UINT width = 0;
  UINT height = 0;
  std::vector<std::uint8_t> pixels;  // 32-bit BGRA, top row first, width * 4 bytes a row
};

// The first frame of a JPEG or PNG file, decoded by the Windows Imaging Component.
std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> file) {
  if (file.empty() || file.size() > UINT_MAX) return std::nullopt;
  ComForThread com;
  if (!com.usable()) return std::nullopt;
  ComRef<IWICImagingFactory> factory;
  ComRef<IWICStream> stream;
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapFrameDecode> frame;
  ComRef<IWICBitmapSource> converted;
  DecodedImage image;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()))) ||
      FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(file.data()), static_cast<DWORD>(file.size()))) ||
      FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out())) ||
      FAILED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.out())) ||
      FAILED(converted->GetSize(&image.width, &image.height))) {
    return std::nullopt;
  }
  const std::uint64_t stride = static_cast<std::uint64_t>(image.width) * 4;
  const std::uint64_t size = stride * image.height;
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX || image.height > INT_MAX ||
      size > UINT_MAX) {
    return std::nullopt;
  }
  image.pixels.resize(static_cast<std::size_t>(size));
  if (FAILED(converted->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(size),
                                   image.pixels.data()))) {
    return std::nullopt;
  }
  return image;
}

// An image record: played as it is unless it is a JPEG or PNG the printer does not take, which
// is decoded and drawn as a top-down 32-bit bitmap into the record's rectangles.
bool play_stretch_dibits(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handle_count,
                         const emf::StretchDibits& image) {
  const bool jpeg = image.compression == emf::kCompressionJpeg;
  const bool png = image.compression == emf::kCompressionPng;
  if ((!jpeg && !png) || printer_takes(dc, jpeg ? CHECKJPEGFORMAT : kCheckPngFormat, image.bits)) {
    return ::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handle_count));
  }
  auto decoded = decode_image(image.bits);
  if (!decoded) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(decoded->width);
  info.bmiHeader.biHeight = -static_cast<LONG>(decoded->height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return ::StretchDIBits(dc, image.dest_x, image.dest_y, image.dest_width, image.dest_height, image.source_x,
                         image.source_y, image.source_width, image.source_height, decoded->pixels.data(), &info,
                         image.usage, image.raster_operation) != 0;
}

// The page's own transform: the one EnumEnhMetaFile has set up to fit the page onto the target
// when it plays the first record (the header). Taken relative to the transform the DC had before
// playback instead, everything drawn after a world transform record would lose that fit.
struct Playback {
  XFORM base{};
  bool base_taken = false;
};

int CALLBACK play_through_filter(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handle_count,
                                 LPARAM data) {
  auto* playback = reinterpret_cast<Playback*>(data);
  if (!playback->base_taken) {
    if (!::GetWorldTransform(dc, &playback->base)) return 0;
    playback->base_taken = true;
  }
  return playPageRecord(dc, handles, record, handle_count, playback->base) ? 1 : 0;
}

}  // namespace

bool playPageRecord(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handle_count,
                    const XFORM& base) {
  HANDLETABLE empty{};
  if (handles == nullptr) handles = &empty;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(record), record->nSize);
  switch (record->iType) {
    case emf::kSetWorldTransform: {
      auto transform = emf::readSetWorldTransform(bytes);
      return transform && set_relative_to(dc, base, *transform);
    }
    case emf::kModifyWorldTransform: {
      auto change = emf::readModifyWorldTransform(bytes);
      return change && play_modify_transform(dc, base, *change);
    }
    case emf::kSetLayout:
      // A right-to-left layout the renderer set would mirror the printer's page.
      return true;
    case emf::kStretchDibits: {
      auto image = emf::readStretchDibits(bytes);
      return image && play_stretch_dibits(dc, handles, record, handle_count, *image);
    }
    default:
      return ::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handle_count));
  }
}

bool playPageMetafile(HDC dc, HENHMETAFILE metafile, const RECT& target) {
  XFORM saved{};
  if (!::GetWorldTransform(dc, &saved)) return false;
  Playback playback;
  ENHMETAHEADER header{};
  const bool played = ::GetEnhMetaFileHeader(metafile, sizeof header, &header) == sizeof header &&
                      ::EnumEnhMetaFile(dc, metafile, play_through_filter, &playback, &target);
  return ::SetWorldTransform(dc, &saved) && played;
}

}  // namespace quireline::windows
