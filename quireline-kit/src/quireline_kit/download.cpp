#include "quireline_kit/download.h"

#include "quireline_kit/file_type.h"
#include "quireline_ext/platform/temp_file.h"

namespace quireline {
namespace {

std::string too_large(std::uint64_t bytes) {
  return "File too large: " + std::to_string(bytes / 1'048'576) + "MB (max 200MB)";
}

// The state of one download between the transfer's callbacks. The first bytes are held back
// until four have arrived (or the body ends), so that the "%PDF" test does not depend on how
// the body happened to be split into pieces.
class DownloadSink {
 public:
  DownloadSink(const std::optional<std::string>& url_type, const std::filesystem::path& temp_dir)
      : type_(url_type), temp_dir_(temp_dir) {}

  bool on_head(const HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) return fail("HTTP error: " + std::to_string(head.status));
    if (head.content_length && *head.content_length > kMaxDocumentBytes) return fail(too_large(*head.content_length));
    if (!type_) type_ = typeFromContentType(head.content_type);
    return true;
  }

  bool on_body(std::span<const char> bytes) {
    if (!file_) {
      std::size_t wanted = 4 - std::min<std::size_t>(4, lead_.size());
      std::size_t take = std::min(wanted, bytes.size());
      lead_.append(bytes.data(), take);
      bytes = bytes.subspan(take);
      if (lead_.size() < 4) return true;
      if (!open_file()) return false;
      if (!write(lead_)) return false;
    }
    return write(bytes);
  }

  // The body ended normally: settles a body shorter than four bytes.
  bool on_end() {
    if (!file_ && (!open_file() || !write(lead_))) return false;
    return true;
  }

  Result<DownloadedDocument> finish() {
    if (error_) return Err(*error_);
    auto path = file_->close_and_release();
    if (!path) return Err("Failed to write to temporary file: " + path.error());
    return DownloadedDocument{*type_, std::move(*path)};
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool open_file() {
    bool magic = hasPdfMagic(lead_);
    if (magic) type_ = "pdf";
    if (!type_) return fail("Unable to determine file type");
    if (!isSupported(*type_)) return fail("Unsupported file type: " + *type_);
    if (*type_ == "pdf" && !magic) return fail("File is not a valid PDF");
    auto file = TempFile::create(temp_dir_, ".tmp", "." + *type_);
    if (!file) return fail("Failed to create temporary file: " + file.error());
    file_.emplace(std::move(*file));
    return true;
  }

  bool write(std::span<const char> bytes) {
    if (bytes.empty()) return true;
    total_ += bytes.size();
    if (total_ > kMaxDocumentBytes) return fail(too_large(total_));
    auto written = file_->write(bytes);
    if (!written) return fail("Failed to write to temporary file: " + written.error());
    return true;
  }

  std::optional<std::string> type_;
  const std::filesystem::path& temp_dir_;
  std::string lead_;                // the first bytes, until the type is settled
  std::optional<TempFile> file_;    // deleted with the sink unless finish() hands it on
  std::uint64_t total_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<DownloadedDocument> downloadDocument(HttpClient& client, const std::string& url,
                                            const std::optional<std::string>& url_type,
                                            const std::filesystem::path& temp_dir) {
  DownloadSink sink(url_type, temp_dir);
  HttpRequest request;
  request.url = url;
  HttpTransfer transfer = client.stream(
      request, [&](const HttpResponseHead& head) { return sink.on_head(head); },
      [&](std::span<const char> bytes) { return sink.on_body(bytes); });
  switch (transfer.outcome) {
    case HttpTransfer::Outcome::FailedBeforeHead:
      return Err("HTTP request failed: " + transfer.error);
    case HttpTransfer::Outcome::FailedInBody:
      return Err("Failed to read response body: " + transfer.error);
    case HttpTransfer::Outcome::Stopped:
      break;
    case HttpTransfer::Outcome::Completed:
      sink.on_end();
      break;
  }
  return sink.finish();
}

namespace {
// A named job rather than a lambda with init-captures inside the coroutine: GCC 12 mis-destroys
// such captures moved from coroutine parameters.
struct DownloadJob {
  std::shared_ptr<HttpClient> client;
  std::string url;
  std::optional<std::string> url_type;
  Result<DownloadedDocument> operator()() const { return downloadDocument(*client, url, url_type, temp_folder()); }
};
}  // namespace

boost::asio::awaitable<Result<DownloadedDocument>> download(BlockingPool& pool, std::shared_ptr<HttpClient> client,
                                                            std::string url, std::optional<std::string> url_type) {
  DownloadJob job{std::move(client), std::move(url), std::move(url_type)};
  co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace quireline
