// Hostile clients of the management port, all at once, each kind on a thread of its own:
// connections that stay idle, heads and refused bodies trickled a byte at a time, bodies over the
// limit, malformed requests, requests from a foreign origin or host and without the token.
// Shared by the agent's abuse test and the abuse benchmark.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaquill::test {

struct AbuseConfig {
  std::uint16_t port = 0;
  std::string token;  // the page's token: some oversized bodies carry it, to reach the size check
  int idle_connections = 1000;
  int slow_heads = 50;
  int slow_bodies = 20;
  int malformed_requests = 10000;
  int malformed_senders = 2;
  std::chrono::milliseconds trickle_pause{100};  // between two bytes of a trickled head or body
};

// What the clients saw. A wrong answer is one that no correct server gives (for example a 200
// to a request without the token).
struct AbuseSeen {
  int idle_opened = 0;
  int idle_ended_by_server = 0;
  int slow_heads_timed_out = 0;  // answered 408
  int slow_heads_dropped = 0;    // ended without an answer (their slot went to a newer connection)
  int slow_bodies_refused = 0;   // answered 401 before the body
  int slow_bodies_cut_off = 0;   // ended while still trickling the body
  int oversized_refused = 0;     // 413 with the token, 401 without
  int malformed_sent = 0;
  int malformed_answered_400 = 0;  // 400 or 431
  int malformed_dropped = 0;       // ended without an answer
  int foreign_refused = 0;         // 401 or 403
  int busy_answers = 0;            // 503: every slot was busy
  int connect_failures = 0;
  int wrong_answers = 0;
  std::string first_wrong_answer;
  std::string summary() const;
};

class AbuseRun {
 public:
  explicit AbuseRun(AbuseConfig config);  // starts every client
  ~AbuseRun();                             // stops them and closes every connection
  AbuseRun(const AbuseRun&) = delete;
  AbuseRun& operator=(const AbuseRun&) = delete;

  // Every malformed request was sent, and every other kind of client was dealt with at least once.
  bool done() const;
  // Connections the clients hold open right now.
  int held() const { return held_.load(); }
  AbuseSeen stop();

 private:
  void idle();
  void slow_heads();
  void slow_bodies();
  void oversized();
  void malformed(int count, int offset);
  void foreign();
  void wrong(const std::string& what);

  const AbuseConfig config_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
  std::atomic<int> malformed_left_;
  mutable std::mutex seen_mutex_;
  AbuseSeen seen_;  // guarded by seen_mutex_
  std::vector<std::thread> threads_;
};

// Raises this process's soft limit of open descriptors to at least `want` (within the hard limit).
bool raise_descriptor_limit(unsigned long want);
// Descriptors a process holds open; -1 when it cannot be read.
int open_descriptors(pid_t pid);
// Resident memory of a process now, and its peak so far, in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);
long peak_resident_kib(pid_t pid);

}  // namespace lumaquill::test
