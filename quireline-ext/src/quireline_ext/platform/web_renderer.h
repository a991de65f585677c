// WebPageRenderer: a web page loaded by the headless browser, scripts off, and saved as a PDF by
// the browser's own print-to-PDF.
//
// One browser process serves every render of the renderer: it starts with the first render,
// stays for the next ones, and each render gets a page of its own in it, so several renders run
// at once and the profile (cookies, cache) lives on between them. The browser is closed after
// a spell without renders, with close(), and with the renderer; one that died is started again
// by the next render. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/utils/document_size.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

struct WebRenderRequest {
  std::string url;
  std::filesystem::path output;  // the PDF is written here
  // The paper in inches; none keeps the browser's default.
  std::optional<double> page_width_inches;
  std::optional<double> page_height_inches;
  bool landscape = false;
};

struct WebRendererSettings {
  EnvProbePaths browser;                // where the browser is looked for: the environment check's places
  std::filesystem::path user_data_dir;  // the browser's profile, created (0700) before it starts
  // Each stage's limit; a stage that overruns it ends the render with
  // "{stage}: timed out after {n}s".
  std::chrono::milliseconds start_limit{10'000};       // "Environment creation": the browser answers
  std::chrono::milliseconds page_limit{10'000};        // "Controller creation": the render's own page
  std::chrono::milliseconds navigation_limit{15'000};  // "Navigation": the page has loaded
  std::chrono::milliseconds pdf_limit{45'000};         // "PrintToPdf": the PDF is written
  std::chrono::milliseconds idle_limit{60'000};        // the browser closes after this long without a render
  // The largest PDF a render may write, as for a downloaded document: a page whose PDF grows
  // past it fails with "PrintToPdf: PDF too large (max {n}MB)".
  std::uint64_t pdf_byte_limit = kMaxDocumentBytes;
  // The browser's temporary folder (its TMPDIR), where the PDF of a render is streamed through;
  // created (0700) before it starts. Empty: the agent's own, which outlives every browser.
  std::filesystem::path temporary_dir{};
};

class WebPageRenderer {
 public:
  virtual ~WebPageRenderer() = default;

  // Starts nothing: the browser comes with the first render.
  static std::shared_ptr<WebPageRenderer> create(WebRendererSettings settings);

  // Loads the page and writes its PDF. Blocking. Errors (exact texts):
  //   "Chromium is not installed. HTML printing requires Chromium."
  //   "Failed to create Chromium user data folder: {error}", "Failed to create Chromium temporary folder: {error}"
  //   "Failed to start Chromium: {error}"
  //   "Navigation failed for URL: {url}"   DNS error, refused connection, an HTTP error status, ...
  //   "{stage}: timed out after {n}s", "{stage}: channel disconnected" (the browser went away)
  //   "PrintToPdf callback error: {error}", "PrintToPdf failed", "Failed to write PDF output"
  //   "PrintToPdf: PDF too large (max {n}MB)"     past settings.pdf_byte_limit; what was written stays at most that long
  virtual Status render(const WebRenderRequest& request) = 0;

  // Closes the browser now; renders in flight fail, the next one starts it again.
  virtual void close() = 0;

  // The browser's process id while one runs.
  virtual std::optional<int> browserProcess() const = 0;
};

}  // namespace quireline
