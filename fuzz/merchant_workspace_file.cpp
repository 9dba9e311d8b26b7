// A workspace export file as an import reads it: a length-prefixed password, then the file's JSON
// text. A file that reads re-encodes to a text that reads back to the same encoding; opening it
// fails with one of the opener's texts or gives a key that is not blank; a count of rounds above
// the bound is refused before anything is derived.

#include <string>

#include "common/json_view.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/accounts/workspace_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  using tarvel::fuzz::FuzzInput;
  FuzzInput input(data, size);
  const std::string_view password = FuzzInput::text(input.short_part());
  const std::string_view text = FuzzInput::text(input.rest());

  auto value = common::json_view::read_first(text);
  if (!value) return 0;
  WorkspaceExportFile file;
  if (!read_json(*value, file)) return 0;
  const auto encoded = common::to_json(file);
  FUZZ_CHECK(encoded.has_value());
  WorkspaceExportFile again;
  FUZZ_CHECK(read_json(*common::json_view::parse(*encoded), again).has_value());
  FUZZ_CHECK(tarvel::fuzz::holds(common::to_json(again), *encoded));

  // Counts the opener accepts cost up to 10,000,000 rounds; a fuzzer's need only the refusals and
  // a few thousand, the cost of one file written here.
  if (file.encryption.iterations > kWorkspaceExportIterations &&
      file.encryption.iterations <= kMaxWorkspaceImportIterations) {
    file.encryption.iterations = kMinWorkspaceImportIterations;
  }
  auto opened = decrypt_workspace_export_file(&file, password);
  if (opened) {
    FUZZ_CHECK(!common::trim_space(opened->api_key.view()).empty());
    return 0;
  }
  const std::int64_t rounds = file.encryption.iterations;
  if (rounds < kMinWorkspaceImportIterations || rounds > kMaxWorkspaceImportIterations) {
    const std::string& message = opened.error().message();
    FUZZ_CHECK(message != "workspace file password incorrect or file corrupted" &&
               message != "workspace export plaintext invalid" && message != "workspace export missing api key");
  }
  return 0;
}
