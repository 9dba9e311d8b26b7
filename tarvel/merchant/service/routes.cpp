#include "tarvel/merchant/service/routes.h"

#include "tarvel/merchant/service/respond.h"

namespace tarvel::merchant {

// The API's routes take the service as they join.
common::http::Mux service_routes(Service& /*service*/) {
  common::http::Mux mux;
  mux.handle("/", [](common::http::Exchange& exchange) { write_err(exchange, 404, "not found"); });
  return mux;
}

}  // namespace tarvel::merchant
