// PageFile: how the management page reaches the browser. Its address carries the session
// token, and whatever starts a program puts on its command line is there for every local user
// to read (/proc/<pid>/cmdline on Linux), so the browser is never handed the address: it is
// handed this file, in the user's private runtime folder and readable by the user alone, which
// sends it on to the address with the token.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/write_once.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// The file's name in the instance folder (platform::instance_directory()).
inline constexpr const char* kPageFileName = "lumaquill-page.html";

class PageFile {
 public:
  // `address` gives the page's address with the token current at the moment of the call.
  PageFile(std::filesystem::path file, std::function<std::string()> address);
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // Replaces the file (atomically, 0600) with one that leads to the address current now: true.
  // Writes run one at a time, each with the address current when it runs, so the last write
  // has the newest token. After remove(), writes nothing: false. Blocks on the disk. Failure:
  // the system's text.
  quireline::Result<bool> write();

  // Writes the file and has the user's browser open it (open_page). When the file cannot be
  // written, a diagnostic line says why and no browser opens: the address is never handed over.
  // After remove(), nothing.
  void open();

  // Removes the file for good: later writes do nothing. Blocks on the disk.
  void remove();

  // The file's own address, "file:///...", what the browser is handed.
  const std::string& url() const { return url_; }

 private:
  const std::filesystem::path file_;
  const std::string url_;
  const std::function<std::string()> address_;

  std::mutex mutex_;      // one write or removal at a time
  bool removed_ = false;  // guarded by mutex_
};

// The agent's page file, for the shutdown (which removes it) and the threads outside the runtime
// that open the page; written once at start-up.
WriteOnce<PageFile>& page_file_cell();

// The page that sends a browser on to `address`: at once through a refresh, and through a link
// for a browser that refuses the refresh.
std::string redirect_page(std::string_view address);

// The "file:///..." address of an absolute path in its generic form, UTF-8: "/run/user/..." on
// Linux, "C:/Users/..." on Windows (the drive and its colon stay as they are). Every other byte
// but the unreserved characters and "/" is percent-encoded.
std::string file_address(std::string_view generic_path);

}  // namespace lumaquill
