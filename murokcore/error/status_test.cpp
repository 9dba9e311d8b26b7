/*
 * Looks up a table of codes with error_name, covering assigned codes, the gaps between them and
 * both outer sides of the range.
 */
#include "murokcore/error/status.h"

#include <gtest/gtest.h>

namespace murok {
namespace {

TEST(ErrorName, NamesAssignedCodesAndFallsBackForTheRest) {
  // The codes are plain numbers and not the enum's names, so renumbering a tested code in the
  // public header fails here too.
  struct Case {
    std::int32_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "MUROK_OK"},
      {-1, "MUROK_MP_ERR_INVALID_ARG"},
      {-4, "MUROK_MP_ERR_DOMAIN"},
      {-5, "MUROK_MP_ERR_LIMIT_EXCEEDED"},
      {-13, "MUROK_MP_ERR_SECURITY_POLICY"},
      {-20, "MUROK_MP_ERR_ARTIFACT_VERSION_UNSUPPORTED"},
      {-31, "MUROK_MP_ERR_NOTE_CONSISTENCY_FAILED"},
      {-6, "MUROK_MP_ERR_UNKNOWN"},   // gap between -5 and -10
      {-9, "MUROK_MP_ERR_UNKNOWN"},
      {-14, "MUROK_MP_ERR_UNKNOWN"},  // gap between -13 and -20
      {-19, "MUROK_MP_ERR_UNKNOWN"},
      {-32, "MUROK_MP_ERR_UNKNOWN"},
      {1, "MUROK_MP_ERR_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_name(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace murok
