// TestRelay: a relay server of our own on loopback that speaks the realtime protocol the agent
// uses (PocketBase's): GET /api/realtime opens an event stream that starts with "PB_CONNECT"
// carrying a fresh clientId; POST /api/realtime {"clientId","subscriptions"} replaces that
// client's topics and is answered 204; events are named after their topic and sent to the
// clients subscribed to it. It can misbehave on command.
//
// Beside the realtime routes it takes jobs from outside, as a platform hands them to its relay:
// POST /publish/{topic} with the event's data as body waits up to 10 s for a stream subscribed
// to the topic, sends the event to every such stream and answers 200 {"delivered":n}, or 404
// {"delivered":0} when no stream subscribed in time. A program may add routes of its own
// (set_side_route).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumaquill::test {

class TestRelay {
 public:
  struct Post {
    std::string client_id;
    std::vector<std::string> subscriptions;
    std::string raw_body;
    std::string content_type;
  };

  // A job event written in full to a stream (what the relay delivered).
  struct Delivery {
    std::string client_id;
    std::string topic;
    std::string data;
  };

  // The answer of a side route.
  struct SideAnswer {
    unsigned status = 404;
    std::string content_type;
    std::string body;
  };
  // Called on the relay's thread for a request no route of the relay takes: method ("GET"),
  // target as sent, body.
  using SideRoute = std::function<SideAnswer(const std::string& method, const std::string& target,
                                             const std::string& body)>;

  // Listens on 127.0.0.1 at the given port, a free one when 0; check listening() afterwards
  // when a port is given.
  explicit TestRelay(unsigned short port = 0);
  ~TestRelay();

  bool listening() const;
  void set_side_route(SideRoute route);
  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;

  // Misbehaviour switches.
  void set_send_connect(bool send);        // false: streams never get "PB_CONNECT"
  void set_post_status(unsigned status);   // answer to subscription POSTs (default 204)
  // false: subscription POSTs are read and recorded (without effect) but never answered; the
  // connection stays open until the client goes.
  void set_answer_posts(bool answer);

  // Sends a job event to every stream subscribed to `topic`; returns how many got it.
  int publish(const std::string& topic, const std::string& data);
  // Sends an event to every open stream, subscribed or not (name empty: no `event:` line).
  void broadcast(const std::string& name, const std::string& data);
  // Ends every open stream (after what was published to it before).
  void drop_streams();
  // Resets every open stream: the connection is closed with RST (after what was published to
  // it before), as a crashed relay or a middlebox would.
  void reset_streams();
  // Every stream open now goes silent: it stays open and gets nothing more, not even the
  // events published to its topics. Streams opened later are served as usual.
  void silence_streams();
  // Stops listening and drops every stream; start() listens again on the same port.
  void stop();
  void start();

  // What happened so far.
  int streams_opened() const;
  int open_streams() const;
  std::vector<Post> posts() const;
  std::set<std::string> subscriptions_of(const std::string& client_id) const;
  std::vector<std::string> client_ids() const;
  // Every job event written to a stream so far, in order.
  std::vector<Delivery> deliveries() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumaquill::test
