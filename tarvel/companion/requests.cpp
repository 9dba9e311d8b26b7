#include "tarvel/companion/requests.h"

namespace tarvel::companion {

namespace json_view = common::json_view;

common::Status read_json(json_view::Value value, DeriveAddressRequest& out) {
  return json_view::Fields::of(value, "deriveAddressRequest")
      .field("network", out.network)
      .field("mnemonic", out.mnemonic)
      .finish();
}

common::Status read_json(json_view::Value value, ClientOutputRecord& out) {
  return json_view::Fields::of(value, "clientOutputRecord")
      .field("gidx", out.gidx)
      .field("height", out.height)
      .field("txid", out.txid)
      .field("vout", out.vout)
      .field("one_time_pub", out.one_time_pub)
      .field("commitment", out.commitment)
      .field("ecdh_info", out.ecdh_info)
      .finish();
}

common::Status read_json(json_view::Value value, ClientScanRequest& out) {
  return json_view::Fields::of(value, "clientScanRequest")
      .field("network", out.network)
      .field("wallet_id", out.wallet_id)
      .field("address", out.address)
      .field("mnemonic", out.mnemonic)
      .field("outputs", out.outputs)
      .field("total_outs", out.total_outs)
      .field("tip_height", out.tip_height)
      .finish();
}

}  // namespace tarvel::companion
