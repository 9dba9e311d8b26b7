/*
 * The standard error logger is built once, on the first call, whichever logger is returned.
 */
#include "tarvel/state/store/store_log.h"

namespace tarvel::store {

common::Logger& store_log(common::Logger* log) {
  static common::Logger standard(common::stderr_sink(), common::LogPrefix::timestamp);
  return log != nullptr ? *log : standard;
}

}  // namespace tarvel::store
