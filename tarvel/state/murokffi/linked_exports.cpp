/*
 * Lists the murokcore exports the program links against and checks that each name, looked up at
 * run time, leads to the same address the program was linked to. linked_exports hands out the
 * fixed table, and check_linked_exports takes any such list and returns one error naming every
 * entry that fails.
 */
#include "tarvel/state/murokffi/linked_exports.h"

#include <dlfcn.h>
#include <fmt/ranges.h>

#include <array>
#include <string>
#include <vector>


#include "murokcore/include/murokcore.h"

namespace tarvel::murokffi {
namespace {

// Name and address come from one token, so they cannot drift apart. Taking the address also makes
// the linker resolve the symbol.
#define TARVEL_LINKED_EXPORT(symbol) LinkedExport{#symbol, reinterpret_cast<const void*>(&symbol)}

// The array size is deduced, so a new export needs just one more line.
const std::array kLinkedExports = {
    TARVEL_LINKED_EXPORT(murok_global_init),
    TARVEL_LINKED_EXPORT(murok_init),
    TARVEL_LINKED_EXPORT(murok_load_crs),
    TARVEL_LINKED_EXPORT(murok_set_runtime_mode),
    TARVEL_LINKED_EXPORT(murok_get_runtime_mode),
    TARVEL_LINKED_EXPORT(murok_set_proof_threads),
    TARVEL_LINKED_EXPORT(murok_transfer_proof_gen),
    TARVEL_LINKED_EXPORT(murok_verify_transfer_tx),
    TARVEL_LINKED_EXPORT(murok_encrypt_note_ml_kem_768_aead_v1),
    TARVEL_LINKED_EXPORT(murok_decrypt_note_ml_kem_768_aead_v1),
    TARVEL_LINKED_EXPORT(murok_derive_membership_commitment_v19),
    TARVEL_LINKED_EXPORT(murok_derive_linking_tag_v19),
    TARVEL_LINKED_EXPORT(murok_validate_membership_commitment_v19),
    TARVEL_LINKED_EXPORT(murok_kem_generate_keypair),
    TARVEL_LINKED_EXPORT(murok_kem_keypair_from_seed),
    TARVEL_LINKED_EXPORT(murok_kem_encapsulate),
    TARVEL_LINKED_EXPORT(murok_kem_decapsulate),
    TARVEL_LINKED_EXPORT(murok_self_test),
    TARVEL_LINKED_EXPORT(murok_native_build_info),
    TARVEL_LINKED_EXPORT(murok_product_target_v19_rc1_status),
    TARVEL_LINKED_EXPORT(murok_product_target_v20_rc1_status),
    TARVEL_LINKED_EXPORT(murok_v20_hidden_mlwe_logup_surface_available),
    TARVEL_LINKED_EXPORT(murok_v20_hidden_mlwe_logup_surface_production_available),
    TARVEL_LINKED_EXPORT(murok_v20_nextgen_production_available),
    TARVEL_LINKED_EXPORT(murok_native_capabilities_manifest_v19),
    TARVEL_LINKED_EXPORT(murok_native_capabilities_manifest_v20),
    TARVEL_LINKED_EXPORT(murok_free_byte_buffer),
};

#undef TARVEL_LINKED_EXPORT

}  // namespace

// The span points at an array with static lifetime, so callers may keep it.
std::span<const LinkedExport> linked_exports() { return kLinkedExports; }

common::Status check_linked_exports(std::span<const LinkedExport> exports) {
  std::vector<std::string> missing;
  for (const LinkedExport& e : exports) {
    const std::string name(e.name);
    // The null test is needed separately: a failed lookup also gives null and would equal a null
    // address. A differing address means the name resolves to another definition, and it is
    // reported like a missing one.
    if (e.address == nullptr || ::dlsym(RTLD_DEFAULT, name.c_str()) != e.address) missing.push_back(name);
  }
  if (missing.empty()) return {};
  // Two failures a and b read "murokcore lacks a, b".
  return common::fail("murokcore lacks {}", fmt::join(missing, ", "));
}

}  // namespace tarvel::murokffi
