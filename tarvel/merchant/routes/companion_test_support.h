/*
 * Gives each test a merchant service whose companion folder is a fresh temporary directory, so a
 * test can put files there, fetch them over HTTP with an API key and compare body, digest or error
 * text. SetUp must run first, because it supplies both the folder setting and the key that the
 * request helper sends.
 */
#pragma once
// Tests only: the merchant service on loopback with a companion download folder of the test's own
// (TARVEL_COMPANION_DOWNLOAD_DIR), a merchant with an API key for the merchant routes, and the
// digests the tests compare answers with. The Linux companion is the running test binary.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/json_reader.h"
#include "common/temp_dir_test_support.h"
#include "primitives/digest.h"
#include "tarvel/merchant/routes/vorn_test_support.h"

namespace tarvel::merchant::testing {

inline std::string sha256_hex_of(std::string_view bytes) {
  return common::to_hex(primitives::sha256(common::as_bytes(bytes)));
}

// Resolves a Linux proc link and throws if it can't be read.
inline std::filesystem::path test_binary() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Reads raw bytes without newline translation; a file that can't be opened gives an empty string,
// not a failure.
inline std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CompanionHarness : public VornHarness {
 protected:
  void SetUp() override {
    VornHarness::SetUp();
    // The spaces are deliberate: files are written under the unpadded path and the expected
    // messages name it, so tests pass only if the service trims the value.
    env_["TARVEL_COMPANION_DOWNLOAD_DIR"] = " " + companions_.path().string() + " ";
    key_ = add_api_key(add_merchant());
  }

  // Writes (or rewrites in place) a file of the Windows folder.
  std::filesystem::path put_windows(std::string_view name, std::string_view content) {
    std::filesystem::create_directories(companions_.path() / "windows-amd64");
    const auto path = companions_.path() / "windows-amd64" / name;
    // Opening for both reading and writing neither creates nor truncates, so an existing file
    // keeps its identity and a missing one falls to the next line. Writing "ab" over "wxyz" leaves
    // "abyz".
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) file.open(path, std::ios::out | std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  std::filesystem::path put_exe(std::string_view content) { return put_windows("tarvel_windows_amd64_companion.exe", content); }
  std::filesystem::path put_dll(std::string_view content) { return put_windows("murokcore.dll", content); }
  std::filesystem::path windows_path(std::string_view name) const { return companions_.path() / "windows-amd64" / name; }

  RawAnswer merchant_get(std::string path, std::vector<std::string> fields = {}) {
    fields.push_back("X-API-Key: " + key_);
    return get(std::move(path), fields);
  }
  // A body that isn't a JSON object fails the test without stopping it, and the empty object
  // returned lets later lookups run.
  static boost::json::object object_of(const RawAnswer& answer) {
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer.body;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
  }
  static std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : "<not a text>";
  }
  // The placeholder texts make a comparison fail readably instead of throwing.
  static std::string error_of(const RawAnswer& answer) {
    const auto object = object_of(answer);
    return object.contains("error") ? text(object.at("error")) : "<no error>";
  }

  std::string windows_not_installed() const {
    return "windows companion binary not installed on relay: expected " +
           windows_path("tarvel_windows_amd64_companion.exe").string() +
           "; build with scripts/build_windows_companion.sh and copy "
           "dist/client-companion/windows-amd64/tarvel_windows_amd64_companion.exe plus murokcore.dll there; "
           "marker=TARVEL_CR5T19B_WINDOWS_COMPANION_DEPLOY_FIX=1";
  }
  std::string dll_not_installed() const {
    return "windows companion runtime dll not installed on relay: expected " + windows_path("murokcore.dll").string();
  }

  common::testing::TempDir companions_;
  std::string key_;
};

}  // namespace tarvel::merchant::testing
