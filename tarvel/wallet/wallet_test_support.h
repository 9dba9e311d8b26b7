#pragma once
// Tests only: the known answers of scripts/gen_wallet_vectors.py (and of the other generators whose
// files sit in testdata/), and a deterministic random source.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/random.h"
#include "common/testdata_dir_test_support.h"

namespace tarvel::wallet::testing {

// A JSON file of this folder's testdata, read once per name.
inline const boost::json::object& testdata_json(const std::string& name) {
  static std::map<std::string, boost::json::value> files;
  auto [it, added] = files.try_emplace(name);
  if (added) {
    auto text = common::read_file(std::string(TESTDATA_DIR) + "/" + name, 1 << 20);
    if (!text) std::abort();
    auto parsed = common::json::parse(*text);
    if (!parsed) std::abort();
    it->second = std::move(*parsed);
  }
  return it->second.as_object();
}

inline const boost::json::object& wallet_vectors() { return testdata_json("wallet_vectors.json"); }

inline std::string text_of(const boost::json::value& value) {
  const auto& s = value.as_string();
  return std::string(s.data(), s.size());
}

// An encoded spend secret and the key image a spend of its output publishes
// (scripts/gen_key_image_vectors.py).
struct KnownKeyImage {
  common::Bytes spend_secret;
  std::array<std::uint8_t, 32> key_image{};
};
inline KnownKeyImage known_key_image() {
  const boost::json::object& file = testdata_json("key_image.json");
  KnownKeyImage known{.spend_secret = common::from_hex(text_of(file.at("spend_secret_message"))).value()};
  if (!common::from_hex_into(text_of(file.at("key_image")), known.key_image)) std::abort();
  return known;
}

// Bytes 0, 1, 2, ... (mod 256) from a start value, so every draw differs and tests can repeat them.
class CountingRandom final : public common::RandomSource {
 public:
  explicit CountingRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

}  // namespace tarvel::wallet::testing
