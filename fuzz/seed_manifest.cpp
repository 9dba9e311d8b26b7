// A fetched or cached seed manifest: the first JSON value of the input as the node and the rollout
// check read it. A decoded manifest re-encodes to a document that decodes to the same payload, its
// payload is one compact JSON value whatever the seeds' order, the node's verifier and the tools'
// agree on every manifest with seeds, and an accepted manifest (the seeds carry one signed by the
// fixed key) is refused again once any signed text changes.

#include <algorithm>

#include "common/json_view.h"
#include "fuzz/fuzz.h"
#include "primitives/dilithium2.h"
#include "tarvel/p2p/seed_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::p2p;
  static const SeedManifestKey key = [] {
    std::array<std::uint8_t, primitives::dilithium2::kSeedBytes> seed{};
    seed.fill(0x5A);
    return primitives::dilithium2::keypair_from_seed(seed).public_key;
  }();
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  auto manifest = decode_seed_manifest(text);
  if (!manifest) return 0;
  auto payload = canonical_seed_manifest_payload(*manifest);
  FUZZ_CHECK(payload.has_value());
  FUZZ_CHECK(common::json_view::parse(*payload).has_value());
  SignedSeedManifest reversed = *manifest;
  std::reverse(reversed.seeds.begin(), reversed.seeds.end());
  FUZZ_CHECK(tarvel::fuzz::holds(canonical_seed_manifest_payload(reversed), *payload));

  auto document = common::to_json(*manifest, common::JsonStyle::indented);
  FUZZ_CHECK(document.has_value());
  auto again = decode_seed_manifest(*document);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tarvel::fuzz::holds(canonical_seed_manifest_payload(*again), *payload));

  const common::Time now = common::Time::from_unix(1'800'000'000);
  const bool node_accepts = verify_seed_manifest({key}, "mainnet", *manifest, now).has_value();
  const bool tools_accept = verify_manifest_local({key}, "mainnet", *manifest, now).has_value();
  if (!manifest->seeds.empty()) FUZZ_CHECK(node_accepts == tools_accept);
  if (node_accepts) {
    SignedSeedManifest tampered = *manifest;
    tampered.generated_at += " ";
    FUZZ_CHECK(!verify_seed_manifest({key}, "mainnet", tampered, now));
  }
  for (const std::string& seed : unique_host_ports(manifest->seeds, "28444")) FUZZ_CHECK(!seed.empty());
  return 0;
}
