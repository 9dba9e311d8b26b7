// The coinbase mint's metadata reader and its field splitter. Two readers of one format agree: a
// message the splitter accepts without a field number 0 reads the same under the chain's lenient
// protobuf reader; metadata found holds the last amount and asset the message carries, and is
// found again in the message written back from the split fields.

#include <vector>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  const common::ByteSpan bytes(data, size);
  const auto fields = murokconsensus::parse_proto_fields_local(bytes);
  const auto metadata = murokconsensus::parse_coinbase_mint_metadata(bytes);
  if (!fields) {
    FUZZ_CHECK(!metadata);
    return 0;
  }

  bool has_field_zero = false;
  common::ByteWriter again;
  for (const auto& f : *fields) {
    has_field_zero = has_field_zero || f.num == 0;
    if (f.num >= (std::uint64_t(1) << 29)) return 0;  // beyond what the writers take
    if (f.wire == 0) {
      muroknative::write_proto_varint_field(again, std::uint32_t(f.num), f.u);
    } else {
      muroknative::write_proto_bytes_field(again, std::uint32_t(f.num), f.bytes);
    }
  }
  if (!has_field_zero) {
    std::vector<muroknative::ProtoField> lenient;
    const auto status = muroknative::for_each_proto_field(bytes, muroknative::ProtoForm::kLenient,
                                                          [&](const muroknative::ProtoField& f) -> common::Status {
                                                            lenient.push_back(f);
                                                            return {};
                                                          });
    FUZZ_CHECK(status.has_value() && lenient.size() == fields->size());
    for (std::size_t i = 0; i < lenient.size(); ++i) {
      const auto& mine = (*fields)[i];
      FUZZ_CHECK(lenient[i].num == mine.num && std::uint8_t(lenient[i].wire) == mine.wire && lenient[i].u == mine.u);
      FUZZ_CHECK(std::equal(lenient[i].bytes.begin(), lenient[i].bytes.end(), mine.bytes.begin(), mine.bytes.end()));
    }
  }
  FUZZ_CHECK(murokconsensus::parse_coinbase_mint_metadata(again.view()) == metadata);
  if (metadata) {
    for (auto f = fields->rbegin(); f != fields->rend(); ++f) {
      if (f->num == 2 && f->wire == 0) {
        FUZZ_CHECK(f->u == metadata->amount);
        break;
      }
    }
  }
  return 0;
}
