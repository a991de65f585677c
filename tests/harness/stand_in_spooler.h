// A stand-in for cupsd on loopback, for what the agent does when the spooler misbehaves: it
// answers each IPP request as the test says, takes connections and never says a word, or sends
// the head of an answer and then stalls. Point libcups at it with cupsSetServer(server()) in the
// thread that calls, or hand server() to a call that takes one.
#pragma once

#include <cups/cups.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lumaquill::test {

class StandInSpooler {
 public:
  enum class Manner {
    Answers,      // each request gets what `answer` makes of it
    Silent,       // connections are taken and kept; nothing is read or written
    HeadThenStall  // each request gets an answer's HTTP head, promising a body that never comes
  };
  // The answer to one request (a new ipp_t the stand-in sends and frees); it may block, to hold
  // the answer back until the test lets it go. Null: a bare "successful-ok".
  using Answer = std::function<ipp_t*(ipp_t* request)>;

  explicit StandInSpooler(Manner manner, Answer answer = nullptr);
  // Hangs up on every connection and waits for their threads: release anything `answer` holds
  // back first.
  ~StandInSpooler();
  StandInSpooler(const StandInSpooler&) = delete;
  StandInSpooler& operator=(const StandInSpooler&) = delete;

  // "127.0.0.1:PORT".
  const std::string& server() const { return server_; }
  int accepted() const { return accepted_.load(); }
  // Connections that ended: the caller closed them (it gave up, or was done) or hang_up() did.
  int hung_up_on() const { return hung_up_on_.load(); }
  // Closes every connection taken so far, as a printer that goes away; new ones are still taken.
  void hang_up();
  // The operations of the requests read so far, in order.
  std::vector<int> operations() const;

 private:
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  const Manner manner_;
  const Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string server_;
  std::atomic<int> accepted_{0};
  std::atomic<int> hung_up_on_{0};
  std::thread acceptor_thread_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;  // guarded by mutex_
  std::vector<std::thread> connections_;                                // guarded by mutex_
  std::vector<int> operations_;                                         // guarded by mutex_
  bool stopping_ = false;                                               // guarded by mutex_
};

// An answer for a job as CUPS gives it: job-id, job-state, job-state-reasons and, when not
// empty, job-printer-state-message.
ipp_t* job_answer(ipp_t* request, int job_id, ipp_jstate_t state, const std::vector<std::string>& reasons,
                  const std::string& printer_message = "");

}  // namespace lumaquill::test
