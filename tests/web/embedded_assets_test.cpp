// The page files built into the agent: the table the static file handler serves from.
#include "web/embedded_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lumaquill {
namespace {

// Strict less-than between neighbours covers both halves of the rule: a swapped pair fails, and so
// does a repeated path.
TEST(EmbeddedAssets, TableIsSortedByPathInByteOrderWithoutDuplicates) {
  const auto assets = embedded_assets();
  ASSERT_GE(assets.size(), 4u);
  for (std::size_t i = 1; i < assets.size(); ++i) {
    EXPECT_LT(assets[i - 1].path, assets[i].path) << "entry " << i;
  }
}

TEST(EmbeddedAssets, HoldsThePageShellIconAndOneScriptAndStylesheet) {
  int scripts = 0;
  int stylesheets = 0;
  for (const auto& asset : embedded_assets()) {
    // Keys are relative and use forward slashes only, so a request path has to lose its leading
    // slash before lookup; "/index.html" itself must miss, as the last test checks.
    EXPECT_FALSE(asset.path.starts_with("/")) << asset.path;
    EXPECT_EQ(asset.path.find('\\'), std::string_view::npos) << asset.path;
    EXPECT_FALSE(asset.content.empty()) << asset.path;
    if (asset.path.starts_with("assets/") && asset.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(asset.content_type, "text/javascript");
    }
    if (asset.path.starts_with("assets/") && asset.path.ends_with(".css")) {
      ++stylesheets;
      EXPECT_EQ(asset.content_type, "text/css");
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(stylesheets, 1);

  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  const EmbeddedAsset* icon = find_embedded_asset("app-icon.png");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/png");
  // The eight-byte PNG signature. It holds no zero byte, so the plain literal compares whole.
  EXPECT_TRUE(icon->content.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(EmbeddedAssets, EveryFileThePageShellNamesIsInTheTable) {
  const EmbeddedAsset* index = find_embedded_asset("index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(index->content);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  // The group starts after the leading slash, so src="/assets/a.js" yields "assets/a.js", the form
  // of the table's keys.
  const std::regex reference(R"re((?:src|href)="/([^"]+)")re");
  int found = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    EXPECT_NE(find_embedded_asset(path), nullptr) << path;
    ++found;
  }
  // The exact count also keeps the loop from passing because the pattern matched nothing.
  EXPECT_EQ(found, 3);  // icon, script, stylesheet
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  for (const auto& asset : embedded_assets()) {
    // Addresses are compared, so lookup has to return the table's own entry, and separate calls of
    // embedded_assets() have to view the same storage.
    EXPECT_EQ(find_embedded_asset(asset.path), &asset);
  }
  // Near misses: other case, a leading or trailing slash, a shortened name and a bare directory
  // prefix.
  for (std::string_view missing : {"", "INDEX.HTML", "/index.html", "index.htm", "index.html/", "assets/", "assets/missing.js", "zzz"}) {
    EXPECT_EQ(find_embedded_asset(missing), nullptr) << missing;
  }
}

}  // namespace
}  // namespace lumaquill
