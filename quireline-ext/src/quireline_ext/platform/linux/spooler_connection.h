// How every call reaches the spooler: a connection of its own, made for the call and closed with
// it, on which nothing waits longer than the call's limit. libcups' shared default connection has
// no time-out: a cupsd that never answers held a call for a minute, one that sent its head and
// stalled for several, and each such call held a blocking worker and whatever slot it had.
#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <string>

namespace quireline::platform {

struct SpoolerConnectionCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using SpoolerConnection = std::unique_ptr<http_t, SpoolerConnectionCloser>;

// A connection to `server` ("host:port", "[v6]:port" or a local socket's path), or to the spooler
// the usual CUPS rules name ($CUPS_SERVER, client.conf) when `server` is empty. The name lookup,
// the connect, and every later wait for an answer or for room to write each end after `limit`.
// None when the spooler cannot be reached within it.
SpoolerConnection connect_spooler(const std::string& server, std::chrono::milliseconds limit);

// A connection to the server that holds the queue `dest` (as cupsConnectDest: for a queue of
// another server, that server), bounded like connect_spooler; `resource` gets the queue's path
// there.
SpoolerConnection connect_queue(cups_dest_t* dest, std::chrono::milliseconds limit, char* resource = nullptr,
                                std::size_t resource_size = 0);

// Where the jobs of the queue `dest` live, as connect_spooler takes it: empty when that is the
// spooler the process reaches by default (a queue of the calling thread's spooler, which no
// cupsSetServer pointed elsewhere), else that server ("host:port").
std::string queue_server(cups_dest_t* dest);

// The addresses of `host` at `port`, or none when they are not known within `limit`. A lookup
// that takes longer (a name no server answers for, a .local name nobody announces) goes on in
// a thread of its own, which frees what it finds once nobody waits for it. Free with
// httpAddrFreeList.
http_addrlist_t* lookup_bounded(const std::string& host, int port, std::chrono::milliseconds limit);

// The spooler's error text for a call that got no answer on `http` (none when it could not
// connect): says whether the spooler was unreachable or silent past the limit.
std::string unanswered_text(http_t* http, std::chrono::milliseconds limit);

}  // namespace quireline::platform
