#pragma once
// Tests only: the testdata/ folder of the module whose test binary this is. The path is compiled
// into one generated file per test binary (cmake/TarvelModule.cmake) instead of into every test
// object, so no object depends on where the checkout lies and a clone elsewhere reuses the compiler
// cache's objects.

namespace common::testing {
const char* testdata_dir();
}  // namespace common::testing

#define TESTDATA_DIR (::common::testing::testdata_dir())
