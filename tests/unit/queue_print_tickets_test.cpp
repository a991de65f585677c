// The print ticket services on the private CUPS: providers for real queues, tickets built from
// job options by display name, merged and validated against the queue, turned into IPP options
// and printed, with the virtual printer's record as the proof.
#include "quireline_ext/ticket/queue_print_tickets.h"

#include <gtest/gtest.h>

#include <map>

#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/temp_dir.h"
#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/print_ticket.h"
#include "quireline_ext/ticket/printer_capabilities.h"

#include <nlohmann/json.hpp>

using lumaquill::test::PrivateCups;
using quireline::JobOptions;
using quireline::PrintOptions;
using quireline::PrintSchemaDocument;

namespace {

// Holds one CUPS server for the whole suite, while the ticket services and the temporary directory
// are new for each test. Jobs recorded by earlier tests therefore stay visible to later ones.
class QueuePrintTickets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = &PrivateCups::shared(); }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
  // reported once per test with its own reason.
  void SetUp() override { ASSERT_TRUE(cups_->ok()) << cups_->failure(); }

  // What the pipeline does before printing: fetch, read, build.
  quireline::Result<std::string> build(const char* queue, const PrintOptions& options) {
    auto provider = services_->openProvider(queue);
    // Provider and capability errors pass through unchanged, so tests can compare the exact text;
    // only a parse failure gets its message here.
    if (!provider) return quireline::Err(provider.error());
    auto xml = (*provider)->capabilities();
    if (!xml) return quireline::Err(xml.error());
    auto caps = quireline::readPrintSchema(*xml);
    if (!caps) return quireline::Err("Failed to parse print capabilities");
    return quireline::buildTicket(*services_, queue, caps.document(), options);
  }

  static PrivateCups* cups_;
  std::shared_ptr<quireline::PrintTicketServices> services_ = quireline::makeQueuePrintTicketServices();
  lumaquill::test::TempDir temp_;
};
PrivateCups* QueuePrintTickets::cups_ = nullptr;

// A null argument leaves its field unset, which means the job does not mention that option at all.
// The number of copies is always set.
PrintOptions options(std::uint16_t copies, const char* size, const char* duplex, const char* color,
                     const char* orientation = nullptr, const char* resolution = nullptr) {
  PrintOptions o;
  o.copies = copies;
  if (size) o.pageSize = size;
  if (duplex) o.duplex = duplex;
  if (color) o.color = color;
  if (orientation) o.orientation = orientation;
  if (resolution) o.resolution = resolution;
  return o;
}

}  // namespace

TEST_F(QueuePrintTickets, UnknownQueueHasNoProvider) {
  auto provider = services_->openProvider("NoSuchQueue");
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), "Failed to open print ticket provider");
  // The empty ticket plays no part in this error: the unknown queue is reported, whereas an
  // unreadable ticket for a known queue is accepted, as a later test shows.
  auto options = quireline::ticketToJobOptions("NoSuchQueue", "");
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error(), "Failed to open print ticket provider");
}

TEST_F(QueuePrintTickets, TicketBuiltByDisplayNamesBecomesTheJobOptions) {
  // The stray spaces and the capitals are deliberate: names must match the printer's display names
  // regardless of surrounding blanks and letter case.
  auto ticket = build(PrivateCups::kColorQueue,
                      options(3, " letter ", "Two-sided long edge", "GRAYSCALE", "Landscape", "1200 x 600 dpi"));
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  auto job = quireline::ticketToJobOptions(PrivateCups::kColorQueue, *ticket);
  ASSERT_TRUE(job.ok()) << job.error();
  // Compares the whole set, so an extra option would fail as well as a missing one. Landscape
  // becomes the IPP value 4, and the resolution loses its spaces.
  EXPECT_EQ(*job, (JobOptions{{"copies", "3"},
                              {"media", "na_letter_8.5x11in"},
                              {"sides", "two-sided-long-edge"},
                              {"print-color-mode", "monochrome"},
                              {"orientation-requested", "4"},
                              {"printer-resolution", "1200x600dpi"}}));
}

TEST_F(QueuePrintTickets, OptionsAbsentFromTheJobLeaveTheQueueDefaults) {
  auto ticket = build(PrivateCups::kMonoQueue, options(1, nullptr, nullptr, nullptr));
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  auto job = quireline::ticketToJobOptions(PrivateCups::kMonoQueue, *ticket);
  ASSERT_TRUE(job.ok()) << job.error();
  // Copies appear even at 1 because the job always carries a count; nothing else is sent, which
  // leaves the rest to the queue.
  EXPECT_EQ(*job, (JobOptions{{"copies", "1"}}));
}

TEST_F(QueuePrintTickets, ValueThePrinterDoesNotOfferListsWhatItOffers) {
  // A4 is a size this queue offers, so only the duplex choice can cause the refusal.
  auto duplex = build(PrivateCups::kMonoQueue, options(1, "A4", "Two-sided long edge", nullptr));
  ASSERT_FALSE(duplex.ok());
  EXPECT_EQ(duplex.error(), "Printer does not support duplex 'Two-sided long edge'. Supported: One-sided");
  auto size = build(PrivateCups::kMonoQueue, options(1, "Legal", nullptr, nullptr));
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error(), "Printer does not support paper size 'Legal'. Supported: A4, A5, Letter");
}

TEST_F(QueuePrintTickets, MergeResolvesAChoiceThePrinterCannotHonourToItsDefault) {
  auto provider = services_->openProvider(PrivateCups::kMonoQueue);
  ASSERT_TRUE(provider.ok()) << provider.error();
  // A delta written by hand, as another system's ticket might be: duplex on a simplex printer,
  // paper it has not, and a feature it has never heard of.
  PrintSchemaDocument delta;
  delta.kind = quireline::PrintSchemaKind::Ticket;
  for (auto [feature, option] : {std::pair{"JobDuplexAllDocumentsContiguously", "TwoSidedLongEdge"},
                                 std::pair{"PageMediaSize", "ISOA3"}, std::pair{"JobStapleAllDocuments", "StapleTopLeft"}}) {
    quireline::Feature f;
    f.name = quireline::QualifiedName::keyword(feature);
    quireline::Option o;
    o.name = quireline::QualifiedName::keyword(option);
    f.options.push_back(o);
    delta.features.push_back(f);
  }
  // The delta bypasses buildTicket, which would have refused these values by name. Merging
  // corrects them instead of failing.
  auto merged = (*provider)->mergeAndValidate(quireline::kBasePrintTicket, quireline::writePrintTicket(delta));
  ASSERT_TRUE(merged.ok()) << merged.error();
  auto job = quireline::ticketToJobOptions(PrivateCups::kMonoQueue, *merged);
  ASSERT_TRUE(job.ok()) << job.error();
  // Two-sided falls back to one-sided and A3 to A4, while the staple feature disappears. No copies
  // entry appears, since neither the delta nor the result carries a count.
  EXPECT_EQ(*job, (JobOptions{{"media", "iso_a4_210x297mm"}, {"sides", "one-sided"}}));

  // Unsupported choices are repaired, but a delta that is not well-formed XML has nothing to
  // repair and is an error.
  auto broken = (*provider)->mergeAndValidate(quireline::kBasePrintTicket, "<not a ticket");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Failed to merge print tickets");
}

TEST_F(QueuePrintTickets, UnreadableTicketPrintsWithTheQueueDefaults) {
  // Here a malformed ticket is no error: the result is ok with no options, so the job can still be
  // printed.
  auto job = quireline::ticketToJobOptions(PrivateCups::kColorQueue, "<psf:PrintTicket");
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_TRUE(job->empty());
}

TEST_F(QueuePrintTickets, PrintedJobArrivesWithTheTicketsOptions) {
  struct Case {
    const char* queue;
    PrintOptions options;
    std::map<std::string, std::string> expected;
    // Looked for as a substring because media-col is a collection with other members possible.
    // Sizes are in hundredths of a millimetre: A5 is 148 x 210 mm, so 14800 x 21000, and Letter's
    // 8.5 inches are 215.9 mm, so 21590.
    const char* media_size;
  };
  std::vector<Case> cases = {
      {PrivateCups::kColorQueue,
       options(2, "A5", "Two-sided short edge", "Color"),
       {{"copies", "2"}, {"sides", "two-sided-short-edge"}, {"print-color-mode", "color"}},
       "x-dimension=14800 y-dimension=21000"},
      {PrivateCups::kMonoQueue,
       options(3, "Letter", "One-sided", "Grayscale"),
       {{"copies", "3"}, {"sides", "one-sided"}, {"print-color-mode", "monochrome"}},
       "x-dimension=21590 y-dimension=27940"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    auto ticket = build(c.queue, c.options);
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    auto job_options = quireline::ticketToJobOptions(c.queue, *ticket);
    ASSERT_TRUE(job_options.ok()) << job_options.error();
    // Taken before submitting, so that the wait below looks past jobs already recorded for this
    // queue and cannot miss one that prints quickly.
    size_t seen = cups_->recorded_jobs(c.queue).size();
    auto pdf = lumaquill::test::write_sample_pdf(temp_.path() / "ticket.pdf");
    auto id = quireline::submitPdfJob(c.queue, pdf, "ticket.pdf", *job_options);
    // An id shows only that the server took the job; the printer's own record, awaited next, shows
    // what arrived.
    ASSERT_TRUE(id.ok()) << id.error();
    auto received = cups_->wait_for_job(c.queue, seen);
    ASSERT_TRUE(received) << "the printer recorded no job";
    for (const auto& [name, value] : c.expected) EXPECT_EQ(received->attribute(name), value) << name;
    EXPECT_NE(received->attribute("media-col").find(c.media_size), std::string::npos)
        << received->attribute("media-col");
  }
}

TEST_F(QueuePrintTickets, CapabilitiesAnswerOfRealQueues) {
  auto doc = quireline::fetchCapabilities(*services_, PrivateCups::kMonoQueue);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Goes through the JSON text and back, so the checks cover the serialised form and not just the
  // structure behind it.
  auto json = nlohmann::json::parse(quireline::toJsonText(quireline::toPrinterCapabilities(*doc)));
  EXPECT_EQ(json["pageSize"], nlohmann::json({"A4", "A5", "Letter"}));
  EXPECT_EQ(json["duplex"], nlohmann::json({"One-sided"}));
  EXPECT_EQ(json["color"], nlohmann::json({"Grayscale"}));
  EXPECT_EQ(json["orientation"], nlohmann::json({"Portrait", "Landscape", "Reverse landscape", "Reverse portrait"}));
  EXPECT_EQ(json["resolution"], nlohmann::json({"300 dpi", "600 dpi", "1200 dpi"}));
  // Must stop the test when the count is wrong, because the indexes below reach the third entry.
  ASSERT_EQ(json["pageSizes"].size(), 3u);
  EXPECT_EQ(json["pageSizes"][0]["display_name"], "A4");
  // Micrometres divided by 25400 per inch, about 8.27 here. The .0 keeps the division from being
  // done in integers, and the comparison is exact, with no tolerance for rounding to fewer digits
  // in the JSON text.
  EXPECT_EQ(json["pageSizes"][0]["width_inches"].get<double>(), 210000 / 25400.0);
  EXPECT_EQ(json["pageSizes"][0]["height_inches"].get<double>(), 297000 / 25400.0);
  EXPECT_EQ(json["pageSizes"][2]["display_name"], "Letter");
  // Letter comes out as a round number: 215900 / 25400 is 8.5.
  EXPECT_EQ(json["pageSizes"][2]["width_inches"].get<double>(), 8.5);
  EXPECT_EQ(json["pageSizes"][2]["height_inches"].get<double>(), 11.0);

  auto missing = quireline::fetchCapabilities(*services_, "NoSuchQueue");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open print ticket provider");
}
