/*
 * Derives a wallet from the request's words, then tries its key on the records and gathers the
 * outputs it opens. The address is compared before the key is derived, so a mismatch ends the call
 * with no scanning done.
 */
#include "tarvel/companion/output_scan.h"

#include "common/strings.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/output_records.h"
#include "tarvel/wallet/scanner/scanner.h"

namespace tarvel::companion {

common::Result<ClientScan> scan_client_outputs(const ClientScanRequest& request, std::string_view address) {
  auto config = derive_client_config(request.mnemonic.view());
  if (!config) return std::unexpected(std::move(config.error()));
  address = common::trim_space(address);
  if (!address.empty() && address != config->address) return common::fail(kAddressMismatchError);
  auto key = wallet::wallet_mlkem_private_key(*config);
  if (!key) return std::unexpected(std::move(key.error()));

  const wallet::Scanner scanner{.mlkem_private_key = std::move(*key)};
  // The config is moved away only here, after the address comparison and the key derivation have
  // read it.
  ClientScan scan{.config = std::move(*config)};
  for (const ClientOutputRecord& record : request.outputs) {
    const auto wire = to_wire_output(record);
    if (!wire) continue;
    auto found = scanner.scan_murok_native_output_with_context(wire->output, record.gidx, record.vout, {}, wire->txid, {});
    if (!found) continue;
    for (wallet::OwnedOutput& owned : *found) {
      // The scanner is not given the height, so it is filled in from the record.
      owned.height = record.height;
      scan.owned.push_back(std::move(owned));
    }
  }
  return scan;
}

}  // namespace tarvel::companion
