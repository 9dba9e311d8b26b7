#pragma once
// Test support for the secret-dependence check: under valgrind's memcheck, marks an object's bytes
// undefined (secret) or defined again (public), so that any branch or memory index that depends on
// a secret is reported as an error. Outside valgrind (or without its headers) both do nothing.

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace murok::lattice::testing {

template <typename T>
void treat_as_secret([[maybe_unused]] T& object) {
#ifdef VALGRIND_MAKE_MEM_UNDEFINED
  VALGRIND_MAKE_MEM_UNDEFINED(&object, sizeof(T));
#endif
}

template <typename T>
void treat_as_public([[maybe_unused]] T& object) {
#ifdef VALGRIND_MAKE_MEM_DEFINED
  VALGRIND_MAKE_MEM_DEFINED(&object, sizeof(T));
#endif
}

}  // namespace murok::lattice::testing
