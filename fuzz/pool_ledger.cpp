// The mining-pool ledger file. Whatever it holds, reading it either fails with an error or gives a
// record; a record that normalises into a valid ledger is written back to a text that reads and
// writes again to the same text, and the ledger's operations run on it without harm.

#include <string>

#include "common/clock.h"
#include "fuzz/fuzz.h"
#include "tarvel/node/pool/ledger.h"
#include "tarvel/node/pool/ledger_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tarvel::pool::decode_ledger(tarvel::fuzz::FuzzInput::text({data, size}));
  if (!decoded) return 0;
  common::FakeClock clock;
  tarvel::pool::Config pool = std::move(*decoded);
  pool.normalize(clock);
  if (!tarvel::pool::validate(pool)) return 0;

  auto text = tarvel::pool::encode_ledger(pool);
  FUZZ_CHECK(text.has_value());
  auto reread = tarvel::pool::decode_ledger(*text);
  FUZZ_CHECK(reread.has_value());
  reread->normalize(clock);
  FUZZ_CHECK(tarvel::pool::validate(*reread).has_value());
  FUZZ_CHECK(tarvel::fuzz::holds(tarvel::pool::encode_ledger(*reread), *text));

  (void)pool.payout_plan(100'000'000);
  (void)pool.status(clock);
  FUZZ_CHECK(pool.total_weight() >= pool.participants.size());  // every participant weighs at least 1
  const tarvel::pool::Worker first = pool.workers.front();
  auto share = pool.submit_share(first.id, first.token, "fuzz-nonce", 1, 0, clock);
  FUZZ_CHECK(share.has_value());
  FUZZ_CHECK(pool.shares.size() <= tarvel::pool::kMaxShares);
  return 0;
}
