// The agent's folders on Windows come from the profile's APPDATA and LOCALAPPDATA.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/settings.h"
#include "quireline_ext/platform/environment.h"
#include "quireline_ext/utils/utf8_path.h"

namespace lumaquill {
namespace {

// Compares the folder functions with paths built from the process's own variables, then creates
// the data folder for real.
TEST(Folders, DataAndBrowserFoldersLiveInTheUsersProfile) {
  auto appdata = quireline::env_var("APPDATA");
  auto localappdata = quireline::env_var("LOCALAPPDATA");
  // Both values are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(appdata && localappdata) << "the prefix sets both";
  EXPECT_EQ(data_directory(), quireline::path_from_utf8(*appdata) / "Lumaquill");
  EXPECT_EQ(webview2_user_data_folder(), quireline::path_from_utf8(*localappdata) / "Lumaquill" / "webview2_print");

  // The folders exist or can be made there.
  std::string error;
  ASSERT_TRUE(create_private_directories(data_directory(), &error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(data_directory()));
}

TEST(Folders, WithoutAppdataTheTemporaryFolderIsUsed) {
  // Passing the variables in as a struct leaves the process environment untouched. With appdata
  // unset, temp is the base; once set, appdata wins, and its UTF-8 bytes C3 BC become U+00FC in
  // the path.
  FolderVariables env;
  env.temp = quireline::temp_directory();
  EXPECT_EQ(data_directory(env), env.temp / "Lumaquill");
  env.appdata = "C:\\Users\\\xC3\xBC\\AppData\\Roaming";
  EXPECT_EQ(data_directory(env), std::filesystem::path(L"C:\\Users\\\u00FC\\AppData\\Roaming\\Lumaquill"));
}

}  // namespace
}  // namespace lumaquill
