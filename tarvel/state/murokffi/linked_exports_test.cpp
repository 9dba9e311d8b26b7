#include "tarvel/state/murokffi/linked_exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace tarvel::murokffi {
namespace {

// Each entry's name is the symbol the library exports under it, at the address the table holds.
TEST(LinkedExports, NamesAreTheLibrarysSymbols) {
  ASSERT_EQ(linked_exports().size(), 25u);
  for (const LinkedExport& e : linked_exports()) {
    const std::string name(e.name);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, name.c_str()), e.address) << name;
  }
}

}  // namespace
}  // namespace tarvel::murokffi
