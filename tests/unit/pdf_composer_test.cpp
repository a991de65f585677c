#include "quireline_ext/platform/pdf_composer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "quireline_ext/utils/pdf_guard.h"

#include "harness/pdf_fixtures.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"

namespace fs = std::filesystem;
using lumaquill::test::PdfPageSpec;
using lumaquill::test::render_pdf;
using lumaquill::test::TempDir;

namespace {

constexpr double kA4W = 595.0, kA4H = 842.0;
// A4 with 1/6 inch unprintable margins at the left and top, as many laser printers report.
const quireline::SheetLayout kA4{kA4W, kA4H, 12, 12, 600, 600};

class PdfComposerTest : public ::testing::Test {
 protected:
  fs::path in(const std::string& name) const { return temp.path() / name; }
  TempDir temp;
};

TEST(PagePlacement, ExactSheetSizeKeepsScaleOneAndSubtractsTheOffsets) {
  auto p = quireline::placePage(kA4W, kA4H, kA4);
  EXPECT_EQ(p.render_width, 4958);  // round(600 * 595 / 72)
  EXPECT_EQ(p.render_height, 7017);
  EXPECT_DOUBLE_EQ(p.scale, 1.0);
  EXPECT_EQ(p.width, 4958);
  EXPECT_EQ(p.height, 7017);
  EXPECT_EQ(p.left, -100);  // minus the printable-area offset: 12 pt at 600 dpi
  EXPECT_EQ(p.top, -100);
}

TEST(PagePlacement, LandscapeOnPortraitFitsTheWidthAndCentresVertically) {
  auto p = quireline::placePage(kA4H, kA4W, kA4);
  EXPECT_NEAR(p.scale, 0.7066, 0.0005);  // 595/842: about 1/sqrt(2)
  EXPECT_EQ(p.width, 4958);
  EXPECT_EQ(p.height, 3503);  // round(4958 * 4958 / 7017) = round(3503.1)
  EXPECT_EQ(p.left, -100);
  EXPECT_EQ(p.top, (7017 - 3503) / 2 - 100);  // integer half, truncated
}

TEST(PagePlacement, SmallPagesAreEnlargedAndEmptyPagesHaveNoBox) {
  auto p = quireline::placePage(kA4W / 2, kA4H / 2, kA4);
  EXPECT_NEAR(p.scale, 2.0, 0.001);
  auto empty = quireline::placePage(0, kA4H, kA4);
  EXPECT_EQ(empty.width, 0);
}

TEST_F(PdfComposerTest, LandscapePageLandsCentredOnThePortraitSheet) {
  lumaquill::test::write_test_pdf(in("landscape.pdf"), {{kA4H, kA4W, ""}});
  auto pages = quireline::composePdf(in("landscape.pdf"), in("out.pdf"), kA4);
  ASSERT_TRUE(pages.ok()) << pages.error();
  EXPECT_EQ(*pages, 1);
  auto out = render_pdf(in("out.pdf"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].width_pt, kA4W, 0.01);  // the sheet, never rotated
  EXPECT_NEAR(out[0].height_pt, kA4H, 0.01);
  ASSERT_TRUE(out[0].ink.any);
  const double ink_h = kA4W * kA4W / kA4H;  // about 420.5 pt
  EXPECT_NEAR(out[0].ink.left_pt, 0, 1.5);
  EXPECT_NEAR(out[0].ink.right_pt, kA4W, 1.5);
  EXPECT_NEAR(out[0].ink.top_pt, (kA4H - ink_h) / 2, 1.5);
  EXPECT_NEAR(out[0].ink.bottom_pt, (kA4H + ink_h) / 2, 1.5);
}

TEST_F(PdfComposerTest, PageOfTheSheetSizeFillsTheSheetAndStaysVector) {
  lumaquill::test::write_test_pdf(in("a4.pdf"), {{kA4W, kA4H, "first page"}, {kA4W, kA4H, "second page"},
                                                 {kA4W / 2, kA4H / 2, "small page"}});
  auto pages = quireline::composePdf(in("a4.pdf"), in("out.pdf"), kA4);
  ASSERT_TRUE(pages.ok()) << pages.error();
  EXPECT_EQ(*pages, 3);
  auto out = render_pdf(in("out.pdf"));
  ASSERT_EQ(out.size(), 3u);
  const char* texts[] = {"first page", "second page", "small page"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(out[i].width_pt, kA4W, 0.01);
    EXPECT_NEAR(out[i].height_pt, kA4H, 0.01);
    ASSERT_TRUE(out[i].ink.any);
    // Black edge to edge below the text band: the page covers the whole sheet.
    EXPECT_NEAR(out[i].ink.left_pt, 0, 1.5);
    EXPECT_NEAR(out[i].ink.right_pt, kA4W, 1.5);
    EXPECT_NEAR(out[i].ink.bottom_pt, kA4H, 1.5);
    // The text survived as text: the page was copied as vectors, not as a picture.
    EXPECT_NE(out[i].text.find(texts[i]), std::string::npos) << out[i].text;
  }
}

TEST_F(PdfComposerTest, ZeroPageDocumentGivesZeroPages) {
  lumaquill::test::write_zero_page_pdf(in("empty.pdf"));
  auto pages = quireline::composePdf(in("empty.pdf"), in("out.pdf"), kA4);
  ASSERT_TRUE(pages.ok()) << pages.error();
  EXPECT_EQ(*pages, 0);
  // No blank sheet: the output is the empty document, which still loads.
  EXPECT_TRUE(render_pdf(in("out.pdf")).empty());
  EXPECT_EQ(fs::file_size(in("out.pdf")), fs::file_size(in("empty.pdf")));
}

TEST_F(PdfComposerTest, DocumentsThatDoNotLoad) {
  lumaquill::test::write_password_pdf(in("locked.pdf"));
  std::ofstream(in("garbage.pdf")) << "%PDF-1.7\nthis is not a document at all\n";
  struct Case {
    const char* what;
    fs::path source;
    std::string error;
  } cases[] = {
      {"password needed", in("locked.pdf"), "Poppler failed to load the document (error 4)"},
      {"not a PDF inside", in("garbage.pdf"), "Poppler failed to load the document (error 3)"},
      {"no such file", in("missing.pdf"), "File I/O error"},
      {"a directory", temp.path(), "File I/O error"},
  };
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto descriptors_before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pages = quireline::composePdf(c.source, in("out.pdf"), kA4);
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error(), c.error);
  }
  EXPECT_EQ(open_descriptors(), descriptors_before) << "a failed load keeps no file open";
}

// True while thread `tid` of this process sits in a futex wait, that is blocked on a lock.
bool blocked_on_a_lock(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;  // the file says "running" while the thread runs
  syscall >> number;
  return number == SYS_futex;
}

TEST_F(PdfComposerTest, OneRenderingAtATimeInTheProcess) {
  lumaquill::test::write_test_pdf(in("a.pdf"), {{kA4W, kA4H, ""}});
  std::atomic<bool> finished{false};
  std::atomic<pid_t> other_tid{0};
  std::thread other;
  {
    quireline::PdfRenderingSlot held;  // another job is rendering
    other = std::thread([&] {
      other_tid = ::gettid();
      auto pages = quireline::composePdf(in("a.pdf"), in("out.pdf"), kA4);
      EXPECT_TRUE(pages.ok());
      finished = true;
    });
    // Composition takes the slot before anything else, so a composing thread that blocks on a
    // lock waits for the slot.
    EXPECT_TRUE(lumaquill::test::wait_until([&] { return other_tid != 0 && blocked_on_a_lock(other_tid); }))
        << "composition did not wait for the slot";
    EXPECT_FALSE(finished.load()) << "composition waits for the slot";
  }
  other.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
