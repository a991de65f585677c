// Starting programs on Windows: arguments reach the program unchanged, and the page opener's
// command survives cmd's own reading of special characters.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <fstream>

#include "harness/files.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "platform/launch.h"
#include "platform/windows/page_opener.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace lumaquill::platform {
namespace {

TEST(Launch, ArgumentsArriveAsTheyWere) {
  const std::wstring arguments[] = {
      L"plain", L"two words", L"", L"quote\"inside", L"trailing\\", L"back\\\\slashes\\\"quote", L"tab\there",
  };
  for (const auto& argument : arguments) {
    std::wstring line = L"program.exe " + windows::quote_argument(argument);
    int count = 0;
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(count, 2) << quireline::windows::from_wide(line);
    EXPECT_EQ(std::wstring(parsed[1]), argument) << quireline::windows::from_wide(line);
    ::LocalFree(parsed);
  }
}

TEST(Launch, StartsAProgramDetachedAndReportsAMissingOne) {
  test::TempDir dir;
  auto marker = dir.path() / "started.txt";
  auto started = launch_detached("cmd", {"/c", "echo started>" + marker.string()});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).find("started") != std::string::npos; }));

  auto missing = launch_detached("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

TEST(OpenPage, StartOpensTheTargetWhoseNameHasSpacesAndAmpersands) {
  // start hands a file to its associated program as it would an address to the browser; a
  // batch file shows that the whole quoted target arrived in one piece.
  test::TempDir dir;
  auto folder = dir.path() / "page & co";
  std::filesystem::create_directory(folder);
  auto script = folder / "open me.bat";
  auto marker = dir.path() / "opened.txt";
  std::ofstream(script) << "@echo opened>\"" << marker.string() << "\"\r\n";
  windows::open_page(script.string());
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(marker).find("opened") != std::string::npos; }));
}

}  // namespace
}  // namespace lumaquill::platform
