#include "quireline_kit/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "quireline_kit/file_type.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/temp_dir.h"
#include "app/runtime.h"

namespace fs = std::filesystem;
using lumaquill::test::HttpTestServer;
using lumaquill::test::Route;
using lumaquill::test::TempDir;
using namespace std::chrono_literals;

namespace {

using lumaquill::test::read_file;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

Route with_type(std::string content_type, std::string body) { return lumaquill::test::ok_route(std::move(content_type), std::move(body)); }

class DownloadTest : public ::testing::Test {
 protected:
  quireline::Result<quireline::DownloadedDocument> fetch(const std::string& path) {
    std::string url = server.url(path);
    return quireline::downloadDocument(client, url, quireline::typeFromUrl(url), temp.path());
  }

  HttpTestServer server;
  quireline::HttpClient client;
  TempDir temp;
};

struct FailureCase {
  const char* what;
  std::string path;
  Route route;
  std::string error;  // exact, or a prefix when it ends in ": "
};

TEST_F(DownloadTest, EveryRefusalHasItsTextAndLeavesNoFile) {
  Route lying_length = with_type("application/pdf", "%PDF-1.7");
  lying_length.announced_length = quireline::kMaxDocumentBytes + 1;
  Route truncated = with_type("application/pdf", "%PDF-1.7 and then some");
  truncated.close_after = 8;
  Route empty_pdf = with_type("application/pdf", "");

  const std::vector<FailureCase> cases = {
      {"not found", "/missing.pdf", lumaquill::test::status_route(404, "Not Found"), "HTTP error: 404"},
      {"server error", "/broken.pdf", lumaquill::test::status_route(500, "Internal Server Error"), "HTTP error: 500"},
      {"no content, no type", "/nothing", lumaquill::test::status_route(204, "No Content"), "Unable to determine file type"},
      {"announced length past the limit", "/big.pdf", lying_length, "File too large: 200MB (max 200MB)"},
      {"pdf URL with an HTML body", "/a.pdf", lumaquill::test::html_route("<html>no</html>"), "File is not a valid PDF"},
      {"empty body at a pdf URL", "/empty.pdf", empty_pdf, "File is not a valid PDF"},
      {"octet stream that is not a PDF", "/blob", with_type("application/octet-stream", "hello"), "Unable to determine file type"},
      {"no Content-Type, no extension", "/plain", with_type("", "hello"), "Unable to determine file type"},
      {"body cut short", "/cut.pdf", truncated, "Failed to read response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route(c.path, c.route);
    auto result = fetch(c.path);
    ASSERT_FALSE(result.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error.size()) << "the transport's text follows";
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(entries(temp.path()), 0u) << "a refused download leaves no file behind";
  }
}

TEST_F(DownloadTest, TransportFailuresBeforeTheHead) {
  // A port nobody listens on: take one from a server that has gone away.
  std::string dead_url;
  {
    HttpTestServer gone;
    dead_url = gone.url("/a.pdf");
  }
  auto refused = quireline::downloadDocument(client, dead_url, std::string("pdf"), temp.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();

  // Redirects to other schemes are not followed: documents come over the web only.
  server.redirect("/to-file.pdf", "file:///etc/passwd");
  auto file_scheme = fetch("/to-file.pdf");
  ASSERT_FALSE(file_scheme.ok());
  EXPECT_TRUE(file_scheme.error().starts_with("HTTP request failed: ")) << file_scheme.error();
  EXPECT_EQ(entries(temp.path()), 0u);
}

TEST_F(DownloadTest, SettlesTheTypeAndKeepsThePrivateFile) {
  struct Case {
    const char* what;
    std::string path;
    Route route;
    std::optional<std::string> url_type;  // as the print task would pass it
    std::string type;
  };
  Route split_magic = with_type("", "%PDF-1.4 split");
  split_magic.piece_size = 2;  // "%P" and "DF" arrive apart
  split_magic.pause_between_pieces = 5ms;
  Route chunked = with_type("image/png", "\x89PNG body");
  chunked.framing = Route::Framing::Chunked;
  chunked.piece_size = 3;
  const std::vector<Case> cases = {
      {"pdf by URL and magic", "/report.PDF", with_type("application/octet-stream", "%PDF-1.7\n"), "pdf", "pdf"},
      {"magic beats the URL", "/letter.docx", with_type("application/msword", "%PDF-1.5\n"), "docx", "pdf"},
      {"magic beats a missing type", "/blob", with_type("", "%PDF-1.5\n"), std::nullopt, "pdf"},
      {"magic split over pieces", "/split", split_magic, std::nullopt, "pdf"},
      {"Content-Type when the URL says nothing", "/pic", chunked, std::nullopt, "png"},
      {"the URL beats the Content-Type", "/a.jpg", with_type("image/png", "jpegdata"), "jpg", "jpg"},
      {"a short body", "/ab", with_type("image/gif", "GI"), std::nullopt, "gif"},
      {"no content but a type", "/nothing-png", [] {
         Route r = lumaquill::test::status_route(204, "No Content");
         r.headers = {{"Content-Type", "image/png"}};
         return r;
       }(), std::nullopt, "png"},
  };
  const std::regex name_pattern(R"(\.tmp[A-Za-z0-9]{6}\.[a-z]+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route(c.path, c.route);
    auto result = quireline::downloadDocument(client, server.url(c.path), c.url_type, temp.path());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->type, c.type);
    const fs::path file = result->file.path();
    EXPECT_EQ(file.parent_path(), temp.path());
    EXPECT_TRUE(std::regex_match(file.filename().string(), name_pattern)) << file;
    EXPECT_EQ(file.extension().string(), "." + c.type);
    EXPECT_EQ(read_file(file), c.route.status == 204 ? "" : c.route.body);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    result = quireline::Err("dropped");  // the owner going away deletes the file
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(DownloadTest, UnsupportedTypeFromTheCaller) {
  server.route("/setup.exe", with_type("application/octet-stream", "MZ"));
  auto result = quireline::downloadDocument(client, server.url("/setup.exe"), std::string("exe"), temp.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unsupported file type: exe");
}

TEST_F(DownloadTest, TempFileThatCannotBeCreated) {
  server.route("/a.pdf", with_type("application/pdf", "%PDF-1.7"));
  auto result = quireline::downloadDocument(client, server.url("/a.pdf"), std::string("pdf"), temp.path() / "missing");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to create temporary file: No such file or directory");
}

TEST_F(DownloadTest, RedirectChainsUpToTenHops) {
  // /hop0.png -> /hop1 -> ... -> /end: the type still comes from the job's URL.
  for (int i = 0; i < 11; ++i) {
    server.redirect(i == 0 ? "/hop0.png" : "/hop" + std::to_string(i), i == 10 ? "/end" : "/hop" + std::to_string(i + 1));
  }
  server.route("/end", with_type("application/pdf", "not a pdf, but the URL said png"));
  auto ten = fetch("/hop1");  // hop1 .. hop10: ten redirects
  ASSERT_FALSE(ten.ok());     // no type from "/hop1" nor "/end" (Content-Type is only asked without a URL type)
  auto typed = quireline::downloadDocument(client, server.url("/hop1"), std::string("png"), temp.path());
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(typed->type, "png");

  auto eleven = fetch("/hop0.png");
  ASSERT_FALSE(eleven.ok());
  EXPECT_TRUE(eleven.error().starts_with("HTTP request failed: ")) << eleven.error();
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

TEST_F(DownloadTest, TheLimitHoldsWhateverTheServerAnnounces) {
  // Exactly the limit, announced and true: accepted.
  Route exact = with_type("application/pdf", "%PDF-1.7\n");
  exact.filler_bytes = quireline::kMaxDocumentBytes - exact.body.size();
  exact.piece_size = 1 << 20;
  server.route("/exact.pdf", exact);
  {
    auto result = fetch("/exact.pdf");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(fs::file_size(result->file.path()), quireline::kMaxDocumentBytes);
  }
  // One byte more without an announced length (chunked, or ended by closing): cut off while streaming.
  for (auto framing : {Route::Framing::Chunked, Route::Framing::CloseDelimited}) {
    Route over = exact;
    over.filler_bytes += 1;
    over.framing = framing;
    server.route("/over.pdf", over);
    auto result = fetch("/over.pdf");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File too large: 200MB (max 200MB)");
    EXPECT_EQ(entries(temp.path()), 0u);
  }
  // A lie in the other direction: a small announced length does not stop the body it frames.
  Route understated = with_type("application/pdf", "%PDF-1.7 ends here");
  understated.announced_length = 8;
  server.route("/short.pdf", understated);
  auto result = fetch("/short.pdf");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(result->file.path()), "%PDF-1.7");
}

TEST(DownloadTimeout, CoversTheWholeBodyNotJustTheHead) {
  HttpTestServer server;
  TempDir temp;
  quireline::HttpClient client(quireline::HttpClientSettings{.timeout = 600ms});
  Route trickle = with_type("application/pdf", "%PDF-1.7 slowly but steadily");
  trickle.piece_size = 1;
  trickle.pause_between_pieces = 50ms;  // data keeps coming, the whole takes 1.4 s
  server.route("/slow.pdf", trickle);
  auto slow_body = quireline::downloadDocument(client, server.url("/slow.pdf"), std::string("pdf"), temp.path());
  ASSERT_FALSE(slow_body.ok());
  EXPECT_TRUE(slow_body.error().starts_with("Failed to read response body: ")) << slow_body.error();
  EXPECT_EQ(entries(temp.path()), 0u);

  Route late = with_type("application/pdf", "%PDF-1.7");
  late.pause_before_head = 1500ms;
  server.route("/late.pdf", late);
  auto slow_head = quireline::downloadDocument(client, server.url("/late.pdf"), std::string("pdf"), temp.path());
  ASSERT_FALSE(slow_head.ok());
  EXPECT_TRUE(slow_head.error().starts_with("HTTP request failed: ")) << slow_head.error();
}

TEST(DownloadAsync, RunsOnTheBlockingPoolIntoTheUserTempDir) {
  HttpTestServer server;
  TempDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  server.route("/doc.pdf", with_type("application/pdf", "%PDF-1.3 async"));
  lumaquill::Runtime rt(1);
  std::string type;
  fs::path file;
  bool existed = false;
  rt.run([&]() -> boost::asio::awaitable<int> {
    auto result = co_await quireline::download(rt.blocking(), quireline::HttpClient::shared(), server.url("/doc.pdf"),
                                               std::string("pdf"));
    if (!result.ok()) co_return 1;
    type = result->type;
    file = result->file.path();
    existed = fs::exists(file);
    co_return 0;
  });
  ::unsetenv("TMPDIR");
  EXPECT_EQ(type, "pdf");
  EXPECT_EQ(file.parent_path(), temp.path());
  EXPECT_TRUE(existed);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
