#pragma once
// One deadline for all the node calls a request makes: the node client's time-out, counted from
// the moment the request starts asking, so a request of several calls waits no longer in all than
// one call may. The client going away ends it too.

#include <stop_token>
#include <thread>

#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Threading: made, read and dropped on the request's task; a watcher thread of its own waits out the
// time-out on the store's clock and is joined when this is dropped.
class NodeDeadline {
 public:
  // REQUIRES: `service` outlives this.
  NodeDeadline(const Service& service, std::stop_token client_gone);
  NodeDeadline(const NodeDeadline&) = delete;
  NodeDeadline& operator=(const NodeDeadline&) = delete;

  // Requested once the time-out has passed or the client has gone; hand it to each node call.
  std::stop_token token() const { return deadline_.get_token(); }

 private:
  struct Expire {
    std::stop_source* deadline;
    void operator()() const { deadline->request_stop(); }
  };

  std::stop_source deadline_;
  std::stop_callback<Expire> client_gone_;
  std::jthread watcher_;  // declared last: stopped and joined first
};

}  // namespace tarvel::merchant
