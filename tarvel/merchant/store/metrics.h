#pragma once
// Commercial metrics: named gauges in `commercial_metrics`, each keeping its last written value
// (across restarts too) until written again. Many parts of the service write them as things worth
// counting happen; a scrape refreshes the gauges that the database's own tables can answer, then
// reads them all. Metric writes never fail their caller: errors are dropped.

#include <map>
#include <string>
#include <string_view>

#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Stores `value` under `name`, stamped now, replacing an earlier value.
void record_metric(Db db, std::string_view name, double value);

// Every gauge by name; empty when the table cannot be read. A row whose value is no number is left
// out.
std::map<std::string, double> metrics_snapshot(Db db);

// Rewrites the gauges counted from the tables: reservations reserved, broadcasted and expired;
// transfers pending, preparing and failed with a duplicate key image; split children pending and
// failed; outbox items pending; dead letters; rate-limit buckets; active key rotations; running
// maintenance jobs; and the age in seconds of the oldest pending and of the oldest preparing
// transfer, written only while such a transfer exists. A count that cannot be taken leaves its
// gauge as it was.
void refresh_commercial_metrics(Db db);

}  // namespace tarvel::merchant
