/*
 * Funnels an elapsed time-out and a departed client into one stop request.
 */
#include "tarvel/merchant/service/node_deadline.h"

namespace tarvel::merchant {

// With the client already gone, the callback runs right here, so `deadline_` must be built before
// it.
NodeDeadline::NodeDeadline(const Service& service, std::stop_token client_gone)
    : client_gone_(std::move(client_gone), Expire{&deadline_}),
      watcher_([&service, this](std::stop_token finished) {
        if (service.store().clock().sleep(service.rpc().timeout(), finished)) deadline_.request_stop();
      }) {}

}  // namespace tarvel::merchant
