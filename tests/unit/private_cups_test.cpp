// The private CUPS itself: the queues exist on our own server and a printed document reaches the
// virtual printer with its options, so failures elsewhere are not the harness's.
#include <gtest/gtest.h>

#include "harness/private_cups.h"

using lumaquill::test::PrivateCups;

TEST(PrivateCups, ServesBothQueuesAndRecordsWhatThePrinterReceives) {
  PrivateCups& cups = PrivateCups::shared();
  ASSERT_TRUE(cups.ok()) << cups.failure();

  std::string out;
  ASSERT_EQ(cups.run_tool({"lpstat", "-h", cups.server(), "-v"}, &out), 0) << out;
  EXPECT_NE(out.find(PrivateCups::kColorQueue), std::string::npos) << out;
  EXPECT_NE(out.find(PrivateCups::kMonoQueue), std::string::npos) << out;

  size_t seen = cups.recorded_jobs(PrivateCups::kColorQueue).size();
  ASSERT_EQ(cups.run_tool({"lp", "-h", cups.server(), "-d", PrivateCups::kColorQueue, "-n", "2", "-o",
                           "sides=two-sided-long-edge", "-o", "media=iso_a5_148x210mm",
                           "/usr/share/cups/data/default-testpage.pdf"},
                          &out),
            0)
      << out;
  auto job = cups.wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(job) << "the printer recorded no job";
  EXPECT_EQ(job->attribute("copies"), "2");
  EXPECT_EQ(job->attribute("sides"), "two-sided-long-edge");
  EXPECT_NE(job->attribute("media-col").find("x-dimension=14800 y-dimension=21000"), std::string::npos)
      << job->attribute("media-col");
  EXPECT_TRUE(std::filesystem::exists(job->document));
}
