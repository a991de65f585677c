/*
 * Checks how a port setting becomes a loopback listening address, how environment values pick the
 * data and browser profile folders, and how those folders are created. The rule tables pass their
 * inputs as arguments, so they need no changes to the process environment. One test sets the real
 * variable to cover the reading step, and the last one works on disk inside a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/settings.h"
#include "harness/temp_dir.h"

using lumaquill::FolderVariables;

// A value counts only if it is at most one plus sign followed by ASCII digits, with a result no
// higher than 65535. Anything else falls back to port 0, which lets the system choose a free port.
// The limit is on the value and not the length: 23 characters of zeros ending in 1 still give port
// 1, while 65536 gives 0.
TEST(ListeningAddress, PortValues) {
  struct Case {
    std::optional<std::string> value;
    const char* address;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:0"},
      {"8080", "127.0.0.1:8080"},
      {"+8080", "127.0.0.1:8080"},
      {"+08080", "127.0.0.1:8080"},
      {"0", "127.0.0.1:0"},
      {"00000000000000000000001", "127.0.0.1:1"},
      {"65535", "127.0.0.1:65535"},
      {"65536", "127.0.0.1:0"},
      {"99999999999999999999999", "127.0.0.1:0"},
      {"-1", "127.0.0.1:0"},
      {"-0", "127.0.0.1:0"},
      {" 8080", "127.0.0.1:0"},
      {"8080 ", "127.0.0.1:0"},
      {"8080x", "127.0.0.1:0"},
      {"++8080", "127.0.0.1:0"},
      {"+", "127.0.0.1:0"},
      {"", "127.0.0.1:0"},
      {"0x1F", "127.0.0.1:0"},
      {"８０８０", "127.0.0.1:0"},  // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumaquill::listening_address_from(c.value), c.address) << (c.value ? *c.value : "<unset>");
  }
}

TEST(ListeningAddress, ReadsTheEnvironmentAndIgnoresNonUnicodeValues) {
  ::setenv("LUMAQUILL_PORT", "+4242", 1);
  // The leading plus shows that the environment value goes through the same parsing rules as the
  // table above.
  EXPECT_EQ(lumaquill::listening_address(), "127.0.0.1:4242");
  ::setenv("LUMAQUILL_PORT", "80\xff", 1);
  // The bad byte follows two good digits, so a parser that stopped there would answer port 80; the
  // whole value has to be dropped.
  EXPECT_EQ(lumaquill::listening_address(), "127.0.0.1:0");
  ::unsetenv("LUMAQUILL_PORT");
  EXPECT_EQ(lumaquill::listening_address(), "127.0.0.1:0");
}

// The two folders are resolved independently: with only an XDG data path and no home, data goes to
// /xd while the browser profile falls back to /tmp/u.
TEST(Folders, RulesForDataAndBrowserProfile) {
  struct Case {
    const char* name;
    FolderVariables env;
    const char* data;
    const char* browser;
  };
  auto env = [](std::optional<std::string> appdata, std::optional<std::string> local,
                std::optional<std::string> xdg_data, std::optional<std::string> xdg_cache,
                std::optional<std::filesystem::path> home) {
    return FolderVariables{appdata, local, xdg_data, xdg_cache, home, "/tmp/u"};
  };
  const Case cases[] = {
      {"APPDATA wins over XDG", env("/a", "/l", "/xd", "/xc", "/h"), "/a/Lumaquill", "/l/Lumaquill/webview2_print"},
      {"XDG when APPDATA unset", env({}, {}, "/xd", "/xc", "/h"), "/xd/Lumaquill", "/xc/Lumaquill/webview2_print"},
      {"empty APPDATA counts as unset", env("", "", "/xd", "/xc", "/h"), "/xd/Lumaquill", "/xc/Lumaquill/webview2_print"},
      {"XDG defaults under home", env({}, {}, {}, {}, "/h"), "/h/.local/share/Lumaquill", "/h/.cache/Lumaquill/webview2_print"},
      {"relative XDG values are ignored", env({}, {}, "rel", "rel", "/h"), "/h/.local/share/Lumaquill",
       "/h/.cache/Lumaquill/webview2_print"},
      {"temp dir only without a home", env({}, {}, {}, {}, std::nullopt), "/tmp/u/Lumaquill", "/tmp/u/Lumaquill/webview2_print"},
      {"XDG without home still used", env({}, {}, "/xd", {}, std::nullopt), "/xd/Lumaquill", "/tmp/u/Lumaquill/webview2_print"},
      {"LOCALAPPDATA alone", env({}, "/l", {}, {}, "/h"), "/h/.local/share/Lumaquill", "/l/Lumaquill/webview2_print"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumaquill::data_directory(c.env), c.data) << c.name;
    EXPECT_EQ(lumaquill::webview2_user_data_folder(c.env), c.browser) << c.name;
  }
}

// Under umask 022 a plain mkdir with mode 0777 would leave 0755, so 0700 shows that the function
// restricts the mode itself, on the intermediate folders as well as the leaf.
TEST(Folders, CreatedFoldersArePrivate) {
  lumaquill::test::TempDir tmp;
  auto leaf = tmp.path() / "a" / "b" / "Lumaquill";
  ::umask(022);
  std::string error;
  ASSERT_TRUE(lumaquill::create_private_directories(leaf, &error)) << error;
  for (auto p : {tmp.path() / "a", tmp.path() / "a" / "b", leaf}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Existing folders are fine; a file in the way is an error with the system's message.
  EXPECT_TRUE(lumaquill::create_private_directories(leaf));
  std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(lumaquill::create_private_directories(tmp.path() / "file" / "x", &error));
  EXPECT_FALSE(error.empty());
}
