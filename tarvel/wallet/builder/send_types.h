#pragma once
// The records of one send: what a caller asks of the builder, the outputs it pays and the transfer
// under construction with its input and that input's ring.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/wallet/decoy/decoy.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {

// Length of the ML-KEM-768 encapsulation key of a ring address.
inline constexpr std::size_t kMlkemPublicKeyBytes = 1184;

// One output of a send. The version-3 path reads only `amount` and `mlkem_public_key`; the other
// fields belong to the recipient builders of older output forms.
struct Recipient {
  Hash32 one_time_pub{};
  std::uint64_t amount = 0;  // base units
  common::Bytes ecdh_info{};
  Hash32 mask{};
  common::Bytes mlkem_public_key{};  // kMlkemPublicKeyBytes for a valid ring address
};

// Makes the change or padding output: (ring address, amount, index of the output) -> recipient.
using ChangeBuilder =
    std::function<common::Result<Recipient>(std::string_view address, std::uint64_t amount, int output_index)>;

struct SendRequest {
  std::vector<Recipient> recipients{};
  std::uint64_t fee = 0;
  std::string change_address{};  // receives change and padding; callers pass the wallet's own address
  ChangeBuilder change_builder{};
  std::vector<OwnedOutput> selected_inputs{};  // empty: the builder chooses from the store
  // Both set: exactly one output spendable by the version-3 path. create_privacy_tx sets both.
  bool use_murok_v3 = false;
  bool single_input = false;
};

// One input of a transfer: the owned output spent, its 63 decoys and the ring of 64.
struct ResolvedInput {
  OwnedOutput output;
  std::vector<decoy::DecoyRef> decoys{};
  decoy::BuiltRing ring{};
};

struct TransferDraft {
  std::vector<ResolvedInput> inputs{};
  std::vector<Recipient> outputs{};  // the recipients, then the change or padding output
  std::uint64_t fee = 0;
};

}  // namespace tarvel::wallet
