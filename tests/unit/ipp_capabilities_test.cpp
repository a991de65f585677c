// A printer's own IPP answer read into capabilities: the reading the spooler's record goes
// through too, fed here with attribute sets a printer could send.
#include "quireline_ext/platform/linux/ipp_capabilities.h"

#include <gtest/gtest.h>

#include <memory>

using quireline::QueueCapabilities;
using quireline::QueueResolution;

namespace {

// Deleting the message also frees the attributes added to it, so the tests free nothing
// themselves, not even when an ASSERT returns early.
struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppFree>;

// ippAddStrings wants a count and one contiguous array of pointers, hence the vector. The null
// argument is the language, which keywords do not carry.
void add_keywords(ipp_t* ipp, const char* name, std::initializer_list<const char*> words) {
  std::vector<const char*> list(words);
  ippAddStrings(ipp, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, static_cast<int>(list.size()), nullptr, list.data());
}

}  // namespace

TEST(IppCapabilities, PrinterAnswerReadsAsTheQueueDoes) {
  Ipp answer(ippNew());
  ipp_t* a = answer.get();
  // Repeats, an unknown size and an empty keyword are dropped; sizes come from the PWG names.
  add_keywords(a, "media-supported", {"iso_a4_210x297mm", "na_letter_8.5x11in", "iso_a4_210x297mm", "bogus", ""});
  add_keywords(a, "media-default", {"na_letter_8.5x11in"});
  add_keywords(a, "sides-supported", {"one-sided", "two-sided-long-edge"});
  add_keywords(a, "sides-default", {"two-sided-long-edge"});
  add_keywords(a, "print-color-mode-supported", {"color", "monochrome"});
  // The second 3 is the repeat: the reading keeps the first of equal values in the order sent, so
  // 3, 4, 3, 6 gives 3, 4, 6.
  const int orientations[] = {3, 4, 3, 6};
  ippAddIntegers(a, IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-supported", 4, orientations);
  ippAddInteger(a, IPP_TAG_PRINTER, IPP_TAG_ENUM, "orientation-requested-default", 4);
  // Dots per centimetre are read as dots per inch; zero is no resolution.
  const int xres[] = {600, 118, 0}, yres[] = {600, 118, 300};
  ipp_attribute_t* res = ippAddResolutions(a, IPP_TAG_PRINTER, "printer-resolution-supported", 3, IPP_RES_PER_INCH,
                                           xres, yres);
  // ippAddResolutions gives all its values one unit, so the second is overwritten here to mix
  // units in one attribute. 118 dots per centimetre times 2.54 is 299.72, which must round to 300.
  ippSetResolution(a, &res, 1, IPP_RES_PER_CM, 118, 118);
  ippAddResolution(a, IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_INCH, 600, 600);
  ippAddRange(a, IPP_TAG_PRINTER, "copies-supported", 1, 99);

  QueueCapabilities caps = quireline::capabilitiesFromPrinterAttributes(a);
  ASSERT_EQ(caps.media.size(), 2u);
  EXPECT_EQ(caps.media[0].keyword, "iso_a4_210x297mm");
  // Sizes are in thousandths of a millimetre: 210 mm reads as 210000, and 8.5 in times 25.4 is
  // 215.9 mm, so 215900.
  EXPECT_EQ(caps.media[0].width, 210000);
  EXPECT_EQ(caps.media[0].height, 297000);
  EXPECT_EQ(caps.media[1].keyword, "na_letter_8.5x11in");
  EXPECT_EQ(caps.media[1].width, 215900);
  EXPECT_EQ(caps.media_default, "na_letter_8.5x11in");
  EXPECT_EQ(caps.sides, (std::vector<std::string>{"one-sided", "two-sided-long-edge"}));
  EXPECT_EQ(caps.sides_default, "two-sided-long-edge");
  EXPECT_EQ(caps.color_modes, (std::vector<std::string>{"color", "monochrome"}));
  // The answer holds no colour default, and the reading leaves it empty instead of taking the
  // first supported mode.
  EXPECT_EQ(caps.color_mode_default, "");
  EXPECT_EQ(caps.orientations, (std::vector<int>{3, 4, 6}));
  EXPECT_EQ(caps.orientation_default, 4);
  EXPECT_EQ(caps.resolutions, (std::vector<QueueResolution>{{600, 600}, {300, 300}}));
  EXPECT_EQ(caps.resolution_default, (QueueResolution{600, 600}));
  EXPECT_EQ(caps.copies_max, 99);
}

// The attribute names are known ones, but their values have another type than the reading expects.
// They must neither be converted nor spoil the rest of the answer.
TEST(IppCapabilities, AttributesOfTheWrongSyntaxReadAsAbsent) {
  Ipp answer(ippNew());
  ipp_t* a = answer.get();
  ippAddInteger(a, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "media-supported", 4);
  ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "orientation-requested-default", nullptr, "portrait");
  ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-resolution-supported", nullptr, "600dpi");
  ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "copies-supported", nullptr, "many");

  QueueCapabilities caps = quireline::capabilitiesFromPrinterAttributes(a);
  EXPECT_TRUE(caps.media.empty());
  // Absence shows differently by field: 0 for the orientation, no value for the resolution, and 1
  // for copies, since one copy is the fallback limit.
  EXPECT_EQ(caps.orientation_default, 0);
  EXPECT_TRUE(caps.resolutions.empty());
  EXPECT_FALSE(caps.resolution_default.has_value());
  EXPECT_EQ(caps.copies_max, 1);
}
