// The node's refusal of a transaction read into its kind and its standing. Whatever the words: the
// reading is the same for the text and for the text in any other letter case where only lower-cased
// words decide, and words that name a key image spent on the chain win over every other rule; a
// refusal carries the standing its text has as a status reason, and any cause behind a final stage
// and ": " is final.

#include <string>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/rpcclient/tx_refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpcclient = tarvel::rpcclient;
  using rpcclient::TxRefusal;
  const std::string_view text = tarvel::fuzz::FuzzInput::text({data, size});
  const TxRefusal kind = rpcclient::classify_tx_refusal(text);
  FUZZ_CHECK(rpcclient::tx_refusal_of(rpcclient::with_tx_refusal(common::Error(std::string(text)))) == kind);
  if (kind != TxRefusal::too_large && kind != TxRefusal::rejected) {
    FUZZ_CHECK(rpcclient::classify_tx_refusal(common::to_lower(text)) == kind);
  }
  const rpcclient::RefusalStanding standing = rpcclient::refusal_standing(text);
  FUZZ_CHECK(rpcclient::refusal_standing_of(rpcclient::with_tx_refusal(common::Error(std::string(text)))) ==
             standing);
  FUZZ_CHECK(rpcclient::refusal_standing("policy_feerate: " + std::string(text)) == rpcclient::RefusalStanding::final);
  const std::string spent = std::string(text) + " key_image_chain_conflict";
  FUZZ_CHECK(rpcclient::classify_tx_refusal(spent) == TxRefusal::key_image_spent_on_chain);
  return 0;
}
