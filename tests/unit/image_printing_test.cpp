// Image and XPS printing end to end: pictures and XPS packages made here, downloaded from a
// loopback server, laid out by the pipeline and printed on the virtual printers behind a
// private CUPS. What the printer received is rasterised to see where the picture landed and
// which way it points.
#include "quireline_ext/printing/image_printing.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <mutex>

#include "app/runtime.h"
#include "harness/recording_sink.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/image_fixtures.h"
#include "harness/private_cups.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/printing/xps_printing.h"
#include "quireline_kit/pipeline.h"
#include "quireline_kit/spooler_print_backend.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using lumaquill::test::PictureSpec;
using lumaquill::test::PrivateCups;
using lumaquill::test::write_picture;
using lumaquill::test::write_xps;
using lumaquill::test::read_file;
using lumaquill::test::wait_until;
using quireline::PrintStatus;
using namespace std::chrono_literals;

namespace {

// ---- What the printer got -------------------------------------------------------------------

enum class Corner { None, TopLeft, TopRight, BottomLeft, BottomRight };

const char* corner_name(Corner c) {
  switch (c) {
    case Corner::TopLeft: return "top-left";
    case Corner::TopRight: return "top-right";
    case Corner::BottomLeft: return "bottom-left";
    case Corner::BottomRight: return "bottom-right";
    case Corner::None: break;
  }
  return "none";
}

struct PrintedPage {
  double width_pt = 0, height_pt = 0;
  double left = 0, top = 0, right = 0, bottom = 0;  // the picture (anything not white), in points
  Corner mark = Corner::None;                       // the black square's corner of the picture
  bool portrait() const { return bottom - top > right - left; }
};

// Rasterises every page at 36 dpi on white paper.
std::vector<PrintedPage> printed_pages(const fs::path& pdf) {
  std::vector<PrintedPage> pages;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(pdf).c_str(), nullptr, nullptr);
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!document) {
    if (error) g_error_free(error);
    return pages;
  }
  constexpr double kScale = 36.0 / 72.0;
  for (int i = 0; i < poppler_document_get_n_pages(document); ++i) {
    PopplerPage* page = poppler_document_get_page(document, i);
    PrintedPage printed;
    poppler_page_get_size(page, &printed.width_pt, &printed.height_pt);
    const int w = static_cast<int>(std::ceil(printed.width_pt * kScale));
    const int h = static_cast<int>(std::ceil(printed.height_pt * kScale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, kScale, kScale);
    poppler_page_render_for_printing(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int left = w, top = h, right = -1, bottom = -1;
    double mark_x = 0, mark_y = 0, mark_n = 0;
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = row[x];
        const int grey = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        if (grey < 245) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
        if (grey < 80) mark_x += x, mark_y += y, ++mark_n;
      }
    }
    if (right >= 0) {
      printed.left = left / kScale, printed.right = (right + 1) / kScale;
      printed.top = top / kScale, printed.bottom = (bottom + 1) / kScale;
    }
    if (mark_n > 0) {
      const bool is_left = mark_x / mark_n < (left + right) / 2.0;
      const bool is_top = mark_y / mark_n < (top + bottom) / 2.0;
      printed.mark = is_top ? (is_left ? Corner::TopLeft : Corner::TopRight)
                            : (is_left ? Corner::BottomLeft : Corner::BottomRight);
    }
    cairo_surface_destroy(surface);
    g_object_unref(page);
    pages.push_back(printed);
  }
  g_object_unref(document);
  return pages;
}

// ---- The pipeline ---------------------------------------------------------------------------

using lumaquill::test::RecordingSink;
using lumaquill::test::Report;

std::vector<Report> print_through_pipeline(const std::string& url, const std::string& queue,
                                           const quireline::PrintOptions& options) {
  return lumaquill::test::print_through_pipeline(std::make_shared<quireline::SpoolerPrintBackend>(), url, queue,
                                                 options);
}

class ImagePrintingOnCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = &PrivateCups::shared(); }
  void SetUp() override {
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Serves the file made by `make` under `name` and removes it from the temporary folder, so
  // that folder holds only what the job itself makes.
  std::string serve(const std::string& name, const std::string& type, const std::function<void(const fs::path&)>& make) {
    const fs::path made = sources_.path() / name;
    make(made);
    server_.route("/" + name, lumaquill::test::ok_route(type, read_file(made)));
    return server_.url("/" + name);
  }

  static PrivateCups* cups_;
  lumaquill::test::TempDir temp_;
  lumaquill::test::TempDir sources_;
  lumaquill::test::HttpTestServer server_;
};
PrivateCups* ImagePrintingOnCups::cups_ = nullptr;

constexpr double kA4Width = 595.276, kA4Height = 841.89;

struct PrintCase {
  std::string name;     // served file name: the type comes from its extension
  std::string type;     // Content-Type
  std::function<void(const fs::path&)> make;
  std::optional<std::string> orientation;
  size_t pages;
  bool portrait;        // the picture's box on the (portrait A4) page
  Corner mark;          // where its top-left corner ended up
};

// One row per fixture: each prints on portrait A4 and lands where the layout rules say.
TEST_F(ImagePrintingOnCups, EachFixturePrintsItsFramesFittedCentredAndTheRightWayUp) {
  auto picture = [](PictureSpec spec) { return [spec](const fs::path& p) { ASSERT_TRUE(write_picture(p, spec)); }; };
  const std::vector<PrintCase> cases = {
      // Landscape on a portrait sheet, no orientation asked: a quarter counter-clockwise, so
      // the picture's top-left corner ends up bottom-left.
      {"landscape.jpg", "image/jpeg", picture({3000, 2000}), std::nullopt, 1, true, Corner::BottomLeft},
      // Any orientation given: never turned, only fitted.
      {"landscape-portrait.jpg", "image/jpeg", picture({3000, 2000}), "Portrait", 1, false, Corner::TopLeft},
      // A phone photo stored sideways with EXIF orientation 6 prints upright (and, upright it
      // is portrait, so it is not turned).
      {"phone.jpg", "image/jpeg", picture({2000, 3000, 300 / 25.4, 6}), std::nullopt, 1, true, Corner::TopLeft},
      {"pages.tif", "image/tiff", picture({600, 800, 200 / 25.4, 1, 3}), std::nullopt, 3, true, Corner::TopLeft},
      {"frames.gif", "image/gif", picture({400, 300, 0, 1, 2}), std::nullopt, 2, true, Corner::BottomLeft},
      // A resolution of 0 counts as 96 dpi: sized and fitted like any other.
      {"no-resolution.png", "image/png", picture({500, 900, 0}), std::nullopt, 1, true, Corner::TopLeft},
      {"square.png", "image/png", picture({900, 900}), std::nullopt, 1, false, Corner::TopLeft},
      {"picture.bmp", "image/bmp", picture({300, 200}), std::nullopt, 1, true, Corner::BottomLeft},
      {"picture.webp", "image/webp", picture({300, 200}), std::nullopt, 1, true, Corner::BottomLeft},
      // XPS pages are placed like PDF pages: fitted, never turned.
      {"two-pages.xps", "application/vnd.ms-xpsdocument",
       [](const fs::path& p) { ASSERT_TRUE(write_xps(p, {{816, 1056}, {1056, 816}})); }, std::nullopt, 2, true, Corner::TopLeft},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = serve(c.name, c.type, c.make);
    quireline::PrintOptions options;
    options.pageSize = "A4";
    options.orientation = c.orientation;
    size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
    auto reports = print_through_pipeline(url, PrivateCups::kColorQueue, options);
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
    auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
    ASSERT_TRUE(received) << "the printer recorded no job";
    auto pages = printed_pages(received->document);
    ASSERT_EQ(pages.size(), c.pages);
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const PrintedPage& page = pages[i];
      EXPECT_NEAR(page.width_pt, kA4Width, 0.5);
      EXPECT_NEAR(page.height_pt, kA4Height, 0.5);
      // XPS page 2 is landscape and is never turned.
      const bool portrait = c.name.ends_with(".xps") && i == 1 ? false : c.portrait;
      EXPECT_EQ(page.portrait(), portrait);
      EXPECT_EQ(corner_name(page.mark), std::string(corner_name(c.mark)));
      // Fitted: one side spans the sheet (the spooler may shrink it into the printable area),
      // and centred on it.
      const double fill = std::max((page.right - page.left) / kA4Width, (page.bottom - page.top) / kA4Height);
      EXPECT_GT(fill, 0.93);
      EXPECT_NEAR(page.left + page.right, kA4Width, 6);
      EXPECT_NEAR(page.top + page.bottom, kA4Height, 6);
    }
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "a download or composed copy was left";
  }
}

TEST_F(ImagePrintingOnCups, JobOptionsReachThePrinter) {
  const std::string photo = serve("photo.jpg", "image/jpeg", [](const fs::path& p) { ASSERT_TRUE(write_picture(p, {900, 600})); });
  const std::string xps = serve("doc.xps", "application/vnd.ms-xpsdocument",
                                [](const fs::path& p) { ASSERT_TRUE(write_xps(p, {{816, 1056}, {816, 1056}})); });
  for (const std::string& url : {photo, xps}) {
    SCOPED_TRACE(url);
    quireline::PrintOptions options;
    options.copies = 2;
    options.pageSize = "Letter";
    options.duplex = "Two-sided long edge";
    options.color = "Grayscale";
    size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
    auto reports = print_through_pipeline(url, PrivateCups::kColorQueue, options);
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
    auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
    ASSERT_TRUE(received) << "the printer recorded no job";
    EXPECT_EQ(received->attribute("copies"), "2");
    EXPECT_EQ(received->attribute("sides"), "two-sided-long-edge");
    EXPECT_EQ(received->attribute("print-color-mode"), "monochrome");
    EXPECT_NE(received->attribute("media-col").find("x-dimension=21590 y-dimension=27940"), std::string::npos)
        << received->attribute("media-col");
  }
}

TEST_F(ImagePrintingOnCups, DocumentsNoDecoderOpensFailWithTheirTextAndReachNoPrinter) {
  const std::string fake_png = serve("fake.png", "image/png", [](const fs::path& p) {
    std::ofstream(p) << "this is not a picture";
  });
  const std::string fake_xps = serve("fake.xps", "application/vnd.ms-xpsdocument", [](const fs::path& p) {
    std::ofstream(p) << "PK but not a package";
  });
  size_t seen = cups_->recorded_jobs(PrivateCups::kMonoQueue).size();
  const std::pair<std::string, std::string> cases[] = {
      {fake_png, "Image printing failed: Failed to open the document"},
      {fake_xps, "XPS printing failed: Failed to write document"},
  };
  for (const auto& [url, text] : cases) {
    auto reports = print_through_pipeline(url, PrivateCups::kMonoQueue, {});
    ASSERT_EQ(reports.size(), 2u) << url;
    ASSERT_EQ(reports[1].status, PrintStatus::Failed) << url;
    EXPECT_EQ(reports[1].failure->message, text);
  }
  // The queue takes jobs in order: a good job now is the next the printer records, unless a
  // failure above reached it after all.
  const std::string good = serve("good.png", "image/png", [](const fs::path& p) { ASSERT_TRUE(write_picture(p, {300, 400})); });
  auto reports = print_through_pipeline(good, PrivateCups::kMonoQueue, {});
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
  ASSERT_TRUE(cups_->wait_for_job(PrivateCups::kMonoQueue, seen));
  EXPECT_EQ(cups_->recorded_jobs(PrivateCups::kMonoQueue).size(), seen + 1);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "a download or composed copy was left";
}

// ---- Composition, looked at before the spooler ---------------------------------------------

class ImageComposition : public ImagePrintingOnCups {
 protected:
  void SetUp() override {
    ImagePrintingOnCups::SetUp();
    auto reading = quireline::systemPrintQueues()->read(PrivateCups::kColorQueue);
    ASSERT_TRUE(reading) << reading.error();
    queue_ = std::move(*reading);
  }
  std::unique_ptr<quireline::QueueReading> queue_;
};

// A plain JPEG goes into the PDF byte for byte, EXIF-turned or not: no decoding, no re-encoding.
TEST_F(ImageComposition, PlainJpegBytesAreEmbeddedUnchanged) {
  for (int orientation : {1, 6}) {
    const fs::path jpeg = sources_.path() / ("photo-" + std::to_string(orientation) + ".jpg");
    ASSERT_TRUE(write_picture(jpeg, {1200, 800, 300 / 25.4, orientation}));
    auto composed = quireline::composeImageForJob(*queue_, jpeg, "", true);
    ASSERT_TRUE(composed) << composed.error();
    const std::string pdf = read_file(composed->file.path());
    const std::string bytes = read_file(jpeg);
    EXPECT_NE(pdf.find(bytes), std::string::npos) << "orientation " << orientation;
    EXPECT_LT(pdf.size(), bytes.size() + 4096) << "orientation " << orientation;
    EXPECT_EQ(composed->job_name, jpeg.filename().string());
  }
}

// A frame that is decoded is shrunk to what the sheet holds at the job's resolution.
TEST_F(ImageComposition, DecodedFramesAreShrunkToTheSheet) {
  const fs::path png = sources_.path() / "big.png";
  ASSERT_TRUE(write_picture(png, {6000, 4000, 0}));
  auto composed = quireline::composeImageForJob(*queue_, png, "", true);
  ASSERT_TRUE(composed) << composed.error();
  const std::string pdf = read_file(composed->file.path());
  // A4 at 300 dpi is 2481 x 3508 pixels; turned, the picture's width runs along the height.
  auto number_after = [&](const std::string& key) {
    size_t at = pdf.find(key);
    return at == std::string::npos ? -1 : std::stoi(pdf.substr(at + key.size()));
  };
  const int width = number_after("/Width "), height = number_after("/Height ");
  EXPECT_GT(width, 3000);
  EXPECT_LE(width, 3508);
  EXPECT_LE(height, 2481);
}

TEST_F(ImageComposition, InvalidPathAndMissingFile) {
  auto empty = quireline::composeImageForJob(*queue_, "", "", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Invalid path");
  auto missing = quireline::composeImageForJob(*queue_, sources_.path() / "missing.png", "", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open the document");
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "a composed copy was left";
}

// The spooler's refusals in the XPS path's words.
TEST_F(ImageComposition, XpsSubmissionFailuresInTheirOwnWords) {
  const fs::path xps = sources_.path() / "doc.xps";
  ASSERT_TRUE(write_xps(xps, {{816, 1056}}));
  auto refused = quireline::composeXpsForJob(*queue_, xps, "");
  ASSERT_TRUE(refused) << refused.error();
  refused->options.push_back({"copies", "100000"});  // beyond what any CUPS queue takes
  auto options = quireline::submitComposedPdf(*queue_, *refused);
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error(), "Failed to apply print ticket");

  // A queue that does not accept jobs.
  ASSERT_EQ(cups_->add_queue("Closed", cups_->printer_uri(PrivateCups::kMonoQueue)), "");
  ASSERT_EQ(cups_->run_tool({"cupsreject", "-h", cups_->server(), "Closed"}), 0);
  auto closed = quireline::systemPrintQueues()->read("Closed");
  ASSERT_TRUE(closed) << closed.error();
  auto composed = quireline::composeXpsForJob(**closed, xps, "");
  ASSERT_TRUE(composed) << composed.error();
  auto start = quireline::submitComposedPdf(**closed, *composed);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error(), "Failed to start job");

  EXPECT_EQ(quireline::xpsSubmissionFailure("cupsWriteRequestData failed (returned Bad Request)"),
            "Failed to write document");
  EXPECT_EQ(quireline::xpsSubmissionFailure("Failed to open printer"), "Failed to start job");
}

TEST(ImagePlacement, TurnsOnlyLandscapeOnPortraitWithoutOrientation) {
  struct Row {
    double w, h, sheet_w, sheet_h;
    bool may_turn, turned;
    double scale;
  };
  const Row rows[] = {
      {3000, 2000, 595, 842, true, true, 842.0 / 3000},    // height ratio decides once turned
      {3000, 2000, 595, 842, false, false, 595.0 / 3000},  // orientation given: fitted to the width
      {3000, 2000, 842, 595, true, false, 842.0 / 3000},   // the sheet is landscape already
      {2000, 2000, 595, 842, true, false, 595.0 / 2000},   // square: never turned
      {2000, 3000, 595, 842, true, false, 842.0 / 3000},   // portrait
  };
  for (const Row& r : rows) {
    auto p = quireline::placeImage(r.w, r.h, r.sheet_w, r.sheet_h, r.may_turn);
    EXPECT_EQ(p.turned, r.turned) << r.w << "x" << r.h << " on " << r.sheet_w << "x" << r.sheet_h;
    EXPECT_NEAR(p.scale, r.scale, 1e-9);
    EXPECT_NEAR(p.left * 2 + p.drawn_width, r.sheet_w, 1e-6);
    EXPECT_NEAR(p.top * 2 + p.drawn_height, r.sheet_h, 1e-6);
  }
}

}  // namespace
