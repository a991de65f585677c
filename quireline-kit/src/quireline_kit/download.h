// Document download: fetches a job's document into a private temporary file, enforcing the
// size limit and settling the document type on the way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quireline_kit/async/blocking_pool.h"
#include "quireline_kit/http_client.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/utils/document_size.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

struct DownloadedDocument {
  std::string type;   // the settled document type, a supported one
  OwnedPath file;     // "<temp>/.tmpXXXXXX.<type>", deleted when this goes away
};

// Downloads `url` into a new file in `temp_dir`. `url_type` is typeFromUrl(url); without one
// the Content-Type header decides; a body starting with "%PDF" is a PDF whatever they say.
// Blocking. Errors are the texts the print task reports after "Download failed: ".
Result<DownloadedDocument> downloadDocument(HttpClient& client, const std::string& url,
                                            const std::optional<std::string>& url_type,
                                            const std::filesystem::path& temp_dir);

// The same on the blocking pool, into the temporary files' folder (temp_folder()).
boost::asio::awaitable<Result<DownloadedDocument>> download(BlockingPool& pool, std::shared_ptr<HttpClient> client,
                                                            std::string url, std::optional<std::string> url_type);

}  // namespace quireline
