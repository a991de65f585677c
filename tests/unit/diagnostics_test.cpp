// The diagnostic lines: their two forms, the journal's detection, and what is cut from them.
// The lines of a real agent's life are checked in agent_process_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/diagnostics.h"
#include "harness/temp_dir.h"
#include "platform/diagnostic_stream.h"

namespace lumaquill::test {
namespace {

TEST(Diagnostics, AddressesLoseQueryFragmentAndUser) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Download failed: https://docs.example/a/b.pdf?sig=abc&exp=1", "Download failed: https://docs.example/a/b.pdf"},
      {"https://user:pass@docs.example:8443/x#frag tail", "https://docs.example:8443/x tail"},
      {"Navigation failed for URL: http://h/p?token=1 and http://h/q#t", "Navigation failed for URL: http://h/p and http://h/q"},
      {"quoted \"https://h/p?x=1\" stays quoted", "quoted \"https://h/p\" stays quoted"},
      {"no host https://?secret", "no host https://"},
      {"an @ in the path https://h/a@b?c", "an @ in the path https://h/a@b"},
      {"nothing to cut: a?b=c #1", "nothing to cut: a?b=c #1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_address_secrets(c.text), c.expected) << c.text;
}

TEST(Diagnostics, LineFormsAndOneLinePerEvent) {
  EXPECT_EQ(diagnostic_line(Priority::kWarning, "job failed", true), "<4>job failed\n");
  EXPECT_EQ(diagnostic_line(Priority::kInfo, "job done", false), "lumaquill: job done\n");
  // A message with line breaks of its own still makes one line.
  EXPECT_EQ(diagnostic_line(Priority::kError, "a\nb\r\tc", true), "<3>a b  c\n");
}

TEST(Diagnostics, JobEndSaysWhatTheHistorySaysWithoutTheQuery) {
  EXPECT_EQ(job_end_text({"0123abcd", "Office", "success", std::nullopt, std::nullopt}),
            "job 0123abcd on printer \"Office\": success");
  EXPECT_EQ(job_end_text({"0123abcd", std::nullopt, "failed", "printer_not_found", std::nullopt}),
            "job 0123abcd on printer (unknown): failed, error code printer_not_found");
  EXPECT_EQ(job_end_text({"0123abcd", "Office", "failed", std::nullopt, "Download failed: http://h/d.pdf?key=s3cret"}),
            "job 0123abcd on printer \"Office\": failed: Download failed: http://h/d.pdf");
}

TEST(Diagnostics, RelayConnectionChanges) {
  const std::optional<std::string> relay = "https://relay.example/base?k=v";
  EXPECT_EQ(relay_connection_text(std::nullopt, 0, std::nullopt),
            "not receiving jobs: no printer IDs, or receiving is switched off");
  EXPECT_EQ(relay_connection_text(std::uint8_t{0}, 2, relay), "connecting to the relay: https://relay.example/base");
  EXPECT_EQ(relay_connection_text(std::uint8_t{2}, 1, relay), "relay connected: https://relay.example/base");
  EXPECT_EQ(relay_connection_text(std::uint8_t{1}, 2, relay), "relay connection lost, reconnecting: https://relay.example/base");
  EXPECT_EQ(relay_connection_priority(std::uint8_t{1}, 2), Priority::kWarning);
  EXPECT_EQ(relay_connection_priority(std::uint8_t{2}, 1), Priority::kNotice);
}

// JOURNAL_STREAM counts only when it names the very file standard error is.
TEST(Diagnostics, JournalStreamMustNameStandardError) {
  TempDir dir;
  int file = ::open((dir.path() / "stream").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  struct Case {
    std::optional<std::string> value;
    bool journal;
  };
  const Case cases[] = {
      {dev + ":" + ino, true},
      {std::nullopt, false},
      {"", false},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ino, false},
      {"-" + dev + ":" + ino, false},
  };
  std::vector<bool> seen;
  for (const auto& c : cases) seen.push_back(platform::stderr_is_journal(c.value));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].journal) << cases[i].value.value_or("(unset)");
}

}  // namespace
}  // namespace lumaquill::test
