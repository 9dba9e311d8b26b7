#pragma once
// Where an open of the store says what its operator must know (a writer lock taken over, writes lost
// to a damaged log): the caller's logger, or standard error with the date and time when it names none.

#include "common/log.h"

namespace tarvel::store {

common::Logger& store_log(common::Logger* log);

}  // namespace tarvel::store
