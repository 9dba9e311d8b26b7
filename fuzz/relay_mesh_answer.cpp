// A relay gateway's "/api/mesh" answer as the dashboard copies it into its own answer. Whatever the
// bytes, the copy is JSON, and copying the copy changes nothing.

#include <string>

#include "common/json_view.h"
#include "common/json_writer.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/dashboard/dashboard_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dashboard = tarvel::dashboard;
  common::JsonWriter writer;
  dashboard::write_mesh_data(writer, tarvel::fuzz::FuzzInput::text({data, size}));
  auto written = writer.finish();
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(common::json_view::parse(*written).has_value());
  common::JsonWriter again;
  dashboard::write_mesh_data(again, *written);
  FUZZ_CHECK(tarvel::fuzz::holds(again.finish(), *written));
  return 0;
}
