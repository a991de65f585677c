// lumaquill-test-relay: the test relay as a program of its own, for trying the agent on one
// machine and for tests that drive the agent from outside. A local stand-in, not a relay to run
// in production: no TLS, no accounts, loopback only, nothing kept.
//
// It serves the relay's realtime routes and POST /publish/{printer ID} (tests/harness/
// test_relay.h), and stands in for a platform's own web server too:
//   GET  /files/{name}     a file of the --files folder (documents for jobs to print)
//   POST /callback/{name}  a job's callback: answered 200 and kept
//   GET  /callbacks        every callback so far: [{"target","body"}], oldest first
//
// Usage: lumaquill-test-relay [--port N] [--files DIR]
// Once it listens it writes one line to standard output, {"endpoint":"http://127.0.0.1:<port>"};
// then one line per callback. It ends on SIGINT or SIGTERM, or when its parent dies.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness/test_relay.h"
#include "signal_wait.h"

namespace {

using lumaquill::test::TestRelay;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string content_type_of(const fs::path& file) {
  auto ext = file.extension().string();
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".html" || ext == ".htm") return "text/html";
  return "application/octet-stream";
}

// A file name under the folder: one path segment, no way out of it.
bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

int usage() {
  std::cerr << "usage: lumaquill-test-relay [--port N] [--files DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumaquill::test::prepare_for_signals();
  unsigned long port = 0;
  fs::path files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      try {
        port = std::stoul(argv[++i]);
      } catch (...) {
        return usage();
      }
      if (port > 65535) return usage();
    } else if (arg == "--files") {
      files = argv[++i];
    } else {
      return usage();
    }
  }

  TestRelay relay(static_cast<unsigned short>(port));
  if (!relay.listening()) {
    std::cerr << "lumaquill-test-relay: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::mutex mutex;
  json callbacks = json::array();  // guarded by mutex
  relay.set_side_route([&](const std::string& method, const std::string& target,
                           const std::string& body) -> TestRelay::SideAnswer {
    if (method == "GET" && target.starts_with("/files/") && !files.empty()) {
      std::string name = target.substr(7, target.find('?') == std::string::npos ? std::string::npos
                                                                                 : target.find('?') - 7);
      if (!plain_name(name)) return {404, "", ""};
      std::ifstream in(files / name, std::ios::binary);
      if (!in) return {404, "text/plain", "no such file\n"};
      std::ostringstream content;
      content << in.rdbuf();
      return {200, content_type_of(name), content.str()};
    }
    if (method == "POST" && target.starts_with("/callback/")) {
      std::lock_guard lock(mutex);
      callbacks.push_back(json{{"target", target}, {"body", body}});
      std::cout << "callback " << target << " " << body << std::endl;
      return {200, "text/plain", "OK\n"};
    }
    if (method == "GET" && target == "/callbacks") {
      std::lock_guard lock(mutex);
      return {200, "application/json", callbacks.dump()};
    }
    return {404, "", ""};
  });

  std::cout << json{{"endpoint", relay.endpoint()}}.dump() << std::endl;
  lumaquill::test::wait_for_end_signal();
  relay.set_side_route(nullptr);
  return 0;
}
