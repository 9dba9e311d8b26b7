// A miner's heartbeat body (the input), decoded as the heartbeat route decodes it and checked as it
// checks it: a body that decodes gives a signing payload of eleven fields (ten "|" when no field
// holds one), and its check ends in one of the listed refusals or an acceptance, never anything else.

#include <algorithm>
#include <array>
#include <string>

#include "fuzz/fuzz.h"
#include "tarvel/merchant/chainview/vorn_heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  const std::string_view body = tarvel::fuzz::FuzzInput::text(common::ByteSpan(data, size));
  auto request = decode_vorn_heartbeat(body);
  if (!request) return 0;

  const std::string payload = vorn_heartbeat_signing_payload(*request);
  const auto bars = std::ranges::count(payload, '|');
  FUZZ_CHECK(bars >= 10);
  const VornNodeLocation& d = request->described;
  const std::array<const std::string*, 7> fields = {&d.id, &d.code, &d.name, &d.region, &request->version, &request->listen_mode,
                             &request->nonce};
  if (std::ranges::none_of(fields, [](const std::string* f) { return f->find('|') != std::string::npos; })) {
    FUZZ_CHECK(bars == 10);
  }

  constexpr std::array<std::string_view, 12> kRefusals = {
      "missing node id",   "missing public key",     "missing signature",  "missing nonce",
      "missing timestamp", "timestamp outside allowed window", "bad rsa public key xml", "bad rsa modulus",
      "bad rsa exponent",  "weak rsa exponent",      "bad signature base64", "signature verification failed"};
  const auto verified = verify_vorn_heartbeat_signature(*request, request->signed_at_unix);
  if (!verified) FUZZ_CHECK(std::ranges::find(kRefusals, verified.error().message()) != kRefusals.end());
  return 0;
}
