#include "tarvel/state/murokffi/linked_exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "common/expected_test_support.h"
#include "murokcore/include/murokcore.h"

namespace tarvel::murokffi {
namespace {

using common::testing::error_of;

// Each entry's name is the symbol the library exports under it, at the address the table holds.
TEST(LinkedExports, NamesAreTheLibrarysSymbols) {
  ASSERT_EQ(linked_exports().size(), 27u);
  for (const LinkedExport& e : linked_exports()) {
    const std::string name(e.name);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, name.c_str()), e.address) << name;
  }
  EXPECT_TRUE(check_linked_exports());
}

TEST(LinkedExports, CheckNamesEveryEntryTheLibraryDoesNotResolve) {
  const LinkedExport table[] = {
      {"murok_global_init", reinterpret_cast<const void*>(&murok_global_init)},
      {"murok_no_such_export", nullptr},                                       // not exported
      {"murok_init", reinterpret_cast<const void*>(&murok_global_init)},       // another export's address
      {"murok_self_test", reinterpret_cast<const void*>(&murok_self_test)},
  };
  EXPECT_EQ(error_of(check_linked_exports(table)).message(), "murokcore lacks murok_no_such_export, murok_init");
  EXPECT_TRUE(check_linked_exports(std::span(table).first(1)));
}

}  // namespace
}  // namespace tarvel::murokffi
