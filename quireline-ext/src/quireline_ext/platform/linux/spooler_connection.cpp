// Bounded connections to the spooler. See spooler_connection.h.
#include "quireline_ext/platform/linux/spooler_connection.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace quireline::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Gives up as soon as libcups reports the spooler silent for the connection's whole time-out.
int give_up(http_t*, void*) { return 0; }

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Names that need no resolver: a literal address, a local socket, this machine.
bool looked_up_at_once(const std::string& host) {
  if (host.empty() || host.front() == '/' || host == "localhost") return true;
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// One lookup handed to its own thread: whoever of the two ends last frees what was found.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;                  // guarded by mutex
  bool abandoned = false;             // guarded by mutex: the caller stopped waiting
  http_addrlist_t* found = nullptr;   // guarded by mutex; owned here until taken
};

// Splits "host:port", "[v6]:port" or a socket path; a missing port is IPP's.
void split_server(const std::string& server, std::string& host, int& port) {
  port = ippPort();
  if (server.empty() || server.front() == '/') {
    host = server;
    return;
  }
  if (server.front() == '[') {
    auto close = server.find(']');
    host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':')
      port = std::atoi(server.c_str() + close + 2);
    return;
  }
  auto colon = server.rfind(':');
  if (colon != std::string::npos && server.find(':') == colon) {
    host = server.substr(0, colon);
    port = std::atoi(server.c_str() + colon + 1);
  } else {
    host = server;
  }
}

SpoolerConnection connect_host(const std::string& host, int port, http_encryption_t encryption,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  http_addrlist_t* addresses = lookup_bounded(host, port, limit);
  if (!addresses) return nullptr;
  const int left = milliseconds_left(deadline);
  // httpConnect2 keeps a copy of the addresses; a zero wait would mean "no limit" to it.
  SpoolerConnection http(
      left > 0 ? httpConnect2(host.c_str(), port, addresses, AF_UNSPEC, encryption, 1, left, nullptr) : nullptr);
  httpAddrFreeList(addresses);
  if (http) httpSetTimeout(http.get(), std::chrono::duration<double>(limit).count(), give_up, nullptr);
  return http;
}

// The spooler the calling thread reaches by default, as connect_spooler takes it.
std::string own_spooler() {
  const std::string own = cupsServer();
  return own.empty() || own.front() == '/' ? own : own + ":" + std::to_string(ippPort());
}

// The spooler a thread reaches unless it was pointed elsewhere (libcups keeps cupsSetServer per
// thread): what a fresh thread finds.
const std::string& process_spooler() {
  static const std::string spooler = [] {
    std::string found;
    std::thread([&found] { found = own_spooler(); }).join();
    return found;
  }();
  return spooler;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

http_addrlist_t* lookup_bounded(const std::string& host, int port, std::chrono::milliseconds limit) {
  const std::string service = std::to_string(port);
  if (looked_up_at_once(host)) return httpAddrGetList(host.c_str(), AF_UNSPEC, service.c_str());
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    http_addrlist_t* found = httpAddrGetList(host.c_str(), AF_UNSPEC, service.c_str());
    std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      httpAddrFreeList(found);
      return;
    }
    lookup->found = found;
    lookup->done = true;
    lookup->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_changed.wait_for(lock, limit, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return nullptr;
  }
  return std::exchange(lookup->found, nullptr);
}

SpoolerConnection connect_spooler(const std::string& server, std::chrono::milliseconds limit) {
  std::string host;
  int port = 0;
  if (server.empty()) {
    // As libcups' own default connection: the server, port and encryption of the usual rules.
    host = cupsServer();
    port = ippPort();
  } else {
    split_server(server, host, port);
  }
  return connect_host(host, port, cupsEncryption(), limit);
}

namespace {

// The parts of a queue's printer-uri-supported; false when it has none.
struct QueueAddress {
  char scheme[32], userpass[256], host[256], path[1024];
  int port = 0;
};
bool address_of(cups_dest_t* dest, QueueAddress& address) {
  const char* uri = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
  return uri && httpSeparateURI(HTTP_URI_CODING_ALL, uri, address.scheme, sizeof address.scheme, address.userpass,
                                sizeof address.userpass, address.host, sizeof address.host, &address.port,
                                address.path, sizeof address.path) >= HTTP_URI_STATUS_OK;
}

}  // namespace

SpoolerConnection connect_queue(cups_dest_t* dest, std::chrono::milliseconds limit, char* resource,
                                std::size_t resource_size) {
  QueueAddress address;
  if (!address_of(dest, address)) {
    // A queue the spooler does not list (found on the network): libcups knows how to reach it.
    SpoolerConnection http(cupsConnectDest(dest, CUPS_DEST_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
                                           resource, resource_size, nullptr, nullptr));
    if (http) httpSetTimeout(http.get(), std::chrono::duration<double>(limit).count(), give_up, nullptr);
    return http;
  }
  if (resource && resource_size > 0) std::snprintf(resource, resource_size, "%s", address.path);
  // As cupsConnectDest does: TLS where the queue's address asks for it.
  const bool tls = std::strcmp(address.scheme, "ipps") == 0 || address.port == 443;
  return connect_host(address.host, address.port, tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED,
                      limit);
}

std::string queue_server(cups_dest_t* dest) {
  const char* type = cupsGetOption("printer-type", dest->num_options, dest->options);
  const bool remote = type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
  QueueAddress address;
  std::string server;
  if (remote && address_of(dest, address)) {
    // Listed by the spooler, kept by another server: the jobs are created there.
    const bool v6 = std::strchr(address.host, ':') != nullptr;
    server = (v6 ? "[" + std::string(address.host) + "]" : std::string(address.host)) + ":" +
             std::to_string(address.port);
  } else {
    // Named as the spooler is named, so that a local socket stays the way its jobs are reached.
    server = own_spooler();
  }
  return server == process_spooler() ? std::string() : server;
}

std::string unanswered_text(http_t* http, std::chrono::milliseconds limit) {
  if (!http) return "the spooler cannot be reached";
  return "the spooler did not answer within " + seconds_text(limit);
}

}  // namespace quireline::platform
