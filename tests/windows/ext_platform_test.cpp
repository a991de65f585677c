// The print extension's Windows platform layer: text conversion at the Windows interfaces, the
// system random generator, environment and folders, temporary files, modules beside the program.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <set>

#include "harness/files.h"
#include "harness/temp_dir.h"
#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/windows/gdi_job.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/program_modules.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline {
namespace {

// Each row is converted to UTF-8, and rows without a replacement character are also converted
// back. The pair D83D DDA8 combines as 0x10000 + (0x3D << 10) + 0x1A8 = 0x1F5A8, which takes four
// bytes in UTF-8.
TEST(WideText, ConvertsBothWaysAndReplacesUnpairedSurrogates) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"plain", "plain"},
      {L"Gr\u00FC\u00DFe \u6253\u5370", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x89\x93\xE5\x8D\xB0"},
      {std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDDA8)}, "a\xF0\x9F\x96\xA8"},  // U+1F5A8, a pair
      {std::wstring{wchar_t(0xD83D), L'x'}, "\xEF\xBF\xBDx"},                      // lone high
      {std::wstring{L'x', wchar_t(0xDDA8)}, "x\xEF\xBF\xBD"},                      // lone low
      {std::wstring{wchar_t(0xD83D)}, "\xEF\xBF\xBD"},                             // high at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::from_wide(c.wide), c.utf8);
    // A lone surrogate has become U+FFFD (EF BF BD) and the original unit is lost, so such a row
    // cannot make the round trip.
    if (c.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(windows::to_wide(c.utf8), c.wide);
    }
  }
}

TEST(WideText, SystemMessagesAreTheSystemsWords) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
    std::string text = windows::system_message(code);
    // This must stop the test on an empty text, because back() below needs at least one character.
    ASSERT_FALSE(text.empty());
    // The prefix marks the fallback text that the last check of this test expects for a code
    // without a message.
    EXPECT_EQ(text.rfind("error 0x", 0), std::string::npos) << "the system has words for it: " << text;
    // System message texts commonly end in a line break; the result must come without it so that
    // it can be placed inside a longer message.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
  }
  EXPECT_EQ(windows::system_message(0xDEADBEEF), "error 0xDEADBEEF");
}

TEST(Random, FillsFromTheSystemGenerator) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Each of the 16 bytes gives two lowercase hex digits, hence 32 characters.
    std::string hex = random_hex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  // With 128 random bits per draw a repeat among 50 is practically impossible, so a smaller set
  // means that the generator repeats itself.
  EXPECT_EQ(seen.size(), 50u);
  // A large request is filled to its end.
  std::vector<std::uint8_t> big(1 << 20, 0);
  // The buffer starts as zeros, so a fill that stops early leaves a run of them at the end. A few
  // may occur by chance, but eight or more have a probability of 2^-64.
  random_bytes(big);
  std::size_t zeros_at_end = 0;
  for (auto it = big.rbegin(); it != big.rend() && *it == 0; ++it) ++zeros_at_end;
  EXPECT_LT(zeros_at_end, 8u);
}

TEST(Environment, ReadsVariablesAsUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMAQUILL_TEST_VAR", L"Gr\u00FC\u00DFe"));
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and \x9Fe would be one escape.
  EXPECT_EQ(env_var("LUMAQUILL_TEST_VAR"), std::optional<std::string>("Gr\xC3\xBC\xC3\x9F" "e"));
  // An empty value still counts as set: the result is an empty string, not nullopt.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMAQUILL_TEST_VAR", L""));
  EXPECT_EQ(env_var("LUMAQUILL_TEST_VAR"), std::optional<std::string>(""));
  // A high surrogate with nothing after it. Unlike from_wide, which substitutes U+FFFD, env_var
  // gives no value at all here.
  wchar_t lone[] = {L'a', wchar_t(0xD800), 0};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMAQUILL_TEST_VAR", lone));
  EXPECT_EQ(env_var("LUMAQUILL_TEST_VAR"), std::nullopt) << "not Unicode text";
  // A null value deletes the variable, which also leaves the process environment clean for later
  // tests.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMAQUILL_TEST_VAR", nullptr));
  EXPECT_EQ(env_var("LUMAQUILL_TEST_VAR"), std::nullopt);
}

TEST(Environment, TemporaryAndHomeFoldersExist) {
  auto temp = temp_directory();
  EXPECT_TRUE(std::filesystem::is_directory(temp)) << temp.string();
  // A path that ends in a separator has an empty filename, so has_filename() would be false for
  // it.
  EXPECT_TRUE(temp.has_filename()) << "no trailing separator: " << temp.string();
  auto home = home_directory();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*home)) << home->string();
}

TEST(PrivateDirs, CreatesMissingParentsAndReportsWhatIsInTheWay) {
  lumaquill::test::TempDir dir;
  // Three levels are missing at once, one of them with a non-ASCII name.
  auto nested = dir.path() / L"a" / L"\u00FC" / L"c";
  std::string error;
  ASSERT_TRUE(create_private_directories(nested, &error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(create_private_directories(nested, &error)) << "an existing folder is fine: " << error;

  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the next call.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(create_private_directories(dir.path() / "file", &error));
  EXPECT_FALSE(error.empty());
  // Cleared so that the text checked below can only come from the second call, where the file
  // stands in place of a parent folder.
  error.clear();
  EXPECT_FALSE(create_private_directories(dir.path() / "file" / "below", &error));
  EXPECT_FALSE(error.empty());
}

TEST(TempFile, IsCreatedExclusivelyWrittenAndOwned) {
  lumaquill::test::TempDir dir;
  // Declared outside the block so that the path can still be checked once the owner inside it is
  // gone.
  std::filesystem::path released;
  {
    auto file = TempFile::create(dir.path(), "job-", ".pdf");
    ASSERT_TRUE(file.ok()) << file.error();
    auto name = file->path().filename().string();
    // Prefix "job-" (4), six generated characters and suffix ".pdf" (4) make 14.
    EXPECT_EQ(name.size(), 4u + 6u + 4u) << name;
    EXPECT_EQ(name.rfind("job-", 0), 0u);
    std::string content(100000, 'p');
    ASSERT_TRUE(file->write(content).ok());
    // Ownership passes from the TempFile to the returned object, which keeps the file on disk
    // until the end of the block.
    auto owned = file->close_and_release();
    ASSERT_TRUE(owned.ok()) << owned.error();
    released = owned->path();
    EXPECT_EQ(lumaquill::test::read_file(released), content);

    auto dropped = TempFile::create(dir.path(), "gone-", "");
    ASSERT_TRUE(dropped.ok());
    auto dropped_path = dropped->path();
    *dropped = std::move(*TempFile::create(dir.path(), "other-", ""));
    EXPECT_FALSE(std::filesystem::exists(dropped_path)) << "replaced before release: deleted";
  }
  EXPECT_FALSE(std::filesystem::exists(released)) << "the owner deletes the file";
  // This also covers the "other-" file, which was never released and went away with its TempFile.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto nowhere = TempFile::create(dir.path() / "missing", "x", "");
  EXPECT_FALSE(nowhere.ok());
}

TEST(ProgramModules, FindsFilesBesideTheProgram) {
  wchar_t program[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  auto dir = std::filesystem::path(program).parent_path();
  auto module = dir / "lumaquill-test-module.dll";
  // The content is no loadable library, so the lookup has to succeed on the file's presence alone.
  std::ofstream(module) << "x";
  auto found = find_program_module("lumaquill-test-module.dll");
  // Removed before the assertions, so a failing one does not leave the file beside the program.
  std::filesystem::remove(module);
  ASSERT_TRUE(found.has_value());
  // Compares the folders themselves, since the same folder may be spelled in different ways.
  EXPECT_TRUE(std::filesystem::equivalent(dir, found->parent_path()));
  EXPECT_EQ(find_program_module("no-such-module.dll"), std::nullopt);
}

// This program has no pdfium.dll beside it (the tests' stand-in sits in tests/pdfium/): a PDF job
// fails before anything is spooled, with a text that names what is missing. Image and XPS jobs
// say that their print paths are not there.
TEST(DocumentPaths, MissingComponentsAreNamed) {
  auto printed = windows::printPdfWithGdi("Lumaquill_Office", {}, "invoice.pdf", "invoice.pdf");
  ASSERT_FALSE(printed.ok());
  EXPECT_EQ(printed.error(), "PDFium is not installed (required for PDF printing: pdfium.dll not found beside the program)");

  lumaquill::test::TempDir dir;
  // Neither photo.png nor form.xps is ever created, so the expected texts also show that the
  // missing component is reported rather than the missing input.
  auto image = composeImage(dir.path() / "photo.png", dir.path() / "out.pdf", SheetLayout{}, ImageLayoutRequest{});
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "Direct2D print control is not available (required for image printing)");
  auto xps = composeXps(dir.path() / "form.xps", dir.path() / "out.pdf", SheetLayout{});
  ASSERT_FALSE(xps.ok());
  EXPECT_EQ(xps.error(), "The XPS print API is not available (required for XPS printing)");
}

}  // namespace
}  // namespace quireline
