/*
 * Writes a small HTML page that redirects to the management address and gives the browser only
 * that page's file address. The file address is fixed at construction, while the target is asked
 * for at each write, under the mutex that also orders writes against removal. Opening writes first
 * and starts the browser only if a file was written.
 */
#include "app/page_file.h"

#include <cstdint>
#include <span>
#include <system_error>

#include "app/diagnostics.h"
#include "app/instance_guard.h"
#include "platform/private_files.h"
#include "quireline_ext/utils/percent_encoding.h"

namespace lumaquill {

namespace {

// The address as text of an HTML attribute.
std::string attribute_text(std::string_view text) {
  // A raw quote would end the attribute early. Working in one pass keeps the "&" of an entity just
  // written from being escaped again.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string utf8_text(const std::filesystem::path& path) {
  // In C++20 this is a string of char8_t, a type of its own, so the bytes are copied over.
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string address_of_file(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code form does not throw for a system error; the path is then used as given.
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return file_address(utf8_text(ec ? file : absolute));
}

}  // namespace

std::string redirect_page(std::string_view address) {
  const std::string target = attribute_text(address);
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
         "<title>Lumaquill</title>\n"
         "</head>\n"
         "<body>\n"
         "<p><a href=\"" + target + "\">Open the Lumaquill page</a></p>\n"
         "</body>\n"
         "</html>\n";
}

std::string file_address(std::string_view generic_path) {
  // A Windows path starts with its drive: the address's path puts a slash before it and keeps
  // the drive's colon as it is, as browsers and the shell expect.
  if (generic_path.size() >= 2 && generic_path[1] == ':') {
    return "file:///" + std::string(generic_path.substr(0, 2)) +
           quireline::file_url(generic_path.substr(2)).substr(std::string_view("file://").size());
  }
  return quireline::file_url(generic_path);
}

// url_ is built from file_, since `file` has been moved from by then; file_ must therefore stay
// declared before url_.
PageFile::PageFile(std::filesystem::path file, std::function<std::string()> address)
    : file_(std::move(file)), url_(address_of_file(file_)), address_(std::move(address)) {}

quireline::Result<bool> PageFile::write() {
  std::lock_guard lock(mutex_);
  if (removed_) return false;
  // address_ runs with the mutex held, so it must not call write(), open() or remove() on this
  // object: std::mutex is not recursive.
  const std::string page = redirect_page(address_());
  auto written = write_private_file(file_, std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  if (!written) return quireline::Err(utf8_text(file_) + ": " + written.error());
  return true;
}

void PageFile::open() {
  auto written = write();
  if (!written) {
    note(Priority::kWarning, "could not write the file that opens the management page (" + written.error() + ")");
    return;
  }
  // write() has released the mutex by now, so starting the browser does not hold up another write
  // or the removal.
  if (*written) open_page(url_);
}

void PageFile::remove() {
  std::lock_guard lock(mutex_);
  // A write already under way finishes before this and its file is then deleted; a later one sees
  // the flag.
  removed_ = true;
  (void)remove_file_if_exists(file_);
}

WriteOnce<PageFile>& page_file_cell() {
  static WriteOnce<PageFile> cell;
  return cell;
}

}  // namespace lumaquill
