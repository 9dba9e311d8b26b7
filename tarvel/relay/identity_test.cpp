/*
 * Tests key files, node ids and access lists against real files in temporary directories. The key
 * tests create an identity, load it again and compare, then put bad contents or an unusable path
 * in its place and check both the error and what is left on disk. A counter serves as the random
 * source where keys are created, so a key made by mistake on a later call would differ from the
 * first. The access list tests cover the text rules, the precedence of deny over allow, and
 * loading from files.
 */
#include "tarvel/relay/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/relay/relay_test_support.h"

namespace tarvel::relay {
namespace {

using common::testing::error_of;

namespace fs = std::filesystem;

// A deterministic source: every fill is the next bytes of a counter, so keys differ per draw.
class CountingRandom final : public common::RandomSource {
 public:
  // The counter runs on across calls and each byte is its low 8 bits: a first fill of 32 bytes
  // gives 1 to 32, the next starts at 33, and after 255 comes 0.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++);
  }

 private:
  std::uint32_t next_ = 1;
};

mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return info.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  // Reads every character, white space included, so a stray line end in a key file would show up.
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(RelayIdentity, NodeIdIsTheLabelledDigestOfTheKey) {
  // The key and its id are a recorded pair, so a change to the label, the scheme bytes or their
  // order fails here.
  const auto vectors = testing::load_vectors();
  EXPECT_EQ(common::to_hex(node_id_from_pub(testing::hex_bytes(vectors.at("public_key")))),
            vectors.at("node_id").as_string());
}

TEST(RelayIdentity, CreatedOnceThenLoadedWithTheSameNodeId) {
  common::testing::TempDir dir;
  CountingRandom random;
  // The directory's mode is subject to the process's umask: 022 leaves 0755 whole, while 077 would
  // turn it into 0700 and fail the check below. The old mask is put back right after the call.
  const mode_t old_mask = ::umask(022);
  auto created = load_or_create_identity(dir.path(), "mainnet", random);
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();
  const fs::path file = dir.path() / "mainnet" / "relay_dilithium2.key";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "mainnet"), 0755u);
  const std::string text = read_text(file);
  // Two digits for each of the 2,528 key bytes and no line end.
  EXPECT_EQ(text.size(), 5056u);
  EXPECT_EQ(text, common::to_hex(created->priv.span()));
  EXPECT_EQ(created->node_id, node_id_from_pub(created->pub));

  // `random` has moved on since the first call, so equal ids show that the key came from the file.
  auto loaded = load_or_create_identity(dir.path(), "mainnet", random);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->node_id, created->node_id);
  EXPECT_EQ(loaded->pub, created->pub);
  auto again = load_or_create_identity(dir.path(), "mainnet", random);
  EXPECT_EQ(again->node_id, created->node_id);

  // White space around the digits is ignored.
  std::ofstream(file) << "  " << text << "\r\n";
  // The file now has two spaces before the digits and CR LF after them.
  auto spaced = load_or_create_identity(dir.path(), "mainnet", random);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->node_id, created->node_id);

  // The gateway uses a file of its own in the same directory, so it gets a new key and leaves the
  // node's alone. The second gateway call below must find the saved one.
  auto gateway = load_or_create_gateway_identity(dir.path(), "mainnet", random);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(mode_of(dir.path() / "mainnet" / "gateway_dilithium2.key"), 0600u);
  EXPECT_NE(gateway->pub, created->pub);
  EXPECT_EQ(load_or_create_gateway_identity(dir.path(), "mainnet", random)->pub, gateway->pub);
}

TEST(RelayIdentity, BadKeyFilesAreRefusedAndKept) {
  common::testing::TempDir dir;
  const auto good = testing::test_identity(1);
  const std::string hex = common::to_hex(good.priv.span());
  struct Case {
    std::string contents;
    std::string node_error;
    std::string gateway_error;
  };
  // In turn: one byte short (5,054 digits, 2,527 bytes), one byte long, the right length with a
  // bad digit, an odd number of digits, and a file above the 16 KiB read limit, which is reported
  // as a wrong size as well.
  const Case cases[] = {
      {hex.substr(0, 5054), "relay: bad dilithium2 private key size", "relay: bad gateway dilithium2 private key size"},
      {hex + "00", "relay: bad dilithium2 private key size", "relay: bad gateway dilithium2 private key size"},
      {"zz" + hex.substr(2), "encoding/hex: invalid byte: U+007A 'z'", "encoding/hex: invalid byte: U+007A 'z'"},
      {hex.substr(0, 5055), "encoding/hex: odd length hex string", "encoding/hex: odd length hex string"},
      {std::string(20000, 'a'), "relay: bad dilithium2 private key size", "relay: bad gateway dilithium2 private key size"},
  };
  // The bad files are written directly, so the directory has to be made first.
  fs::create_directories(dir.path() / "mainnet");
  for (const Case& c : cases) {
    // Each content goes through both loaders, which differ in file name and in the wording of the
    // size error.
    for (const bool gateway : {false, true}) {
      const fs::path file = dir.path() / "mainnet" / (gateway ? kGatewayKeyFileName : kNodeKeyFileName);
      std::ofstream(file) << c.contents;
      const auto error = gateway ? error_of(load_or_create_gateway_identity(dir.path(), "mainnet")).message()
                                 : error_of(load_or_create_identity(dir.path(), "mainnet")).message();
      EXPECT_EQ(error, gateway ? c.gateway_error : c.node_error);
      EXPECT_EQ(read_text(file), c.contents);  // never replaced
    }
  }
  EXPECT_EQ(error_of(load_or_create_identity("", "mainnet")).message(), "relay: datadir required");
  EXPECT_EQ(error_of(load_or_create_gateway_identity("", "mainnet")).message(), "relay: missing datadir");
}

TEST(RelayIdentity, UnsavableKeyIsFreshForTheNodeAndAnErrorForTheGateway) {
  // The network directory is a link to nowhere: the key file does not exist, and cannot be made.
  common::testing::TempDir dir;
  // Opening a file through the dangling link reports that it does not exist, which leads to a new
  // key. Making the directory then fails, because the link already holds that name.
  fs::create_symlink(dir.path() / "nowhere" / "at-all", dir.path() / "mainnet");
  auto first = load_or_create_identity(dir.path(), "mainnet");
  auto second = load_or_create_identity(dir.path(), "mainnet");
  // The node gets its identity although saving failed.
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_NE(first->node_id, second->node_id);  // a fresh identity each run
  auto gateway = load_or_create_gateway_identity(dir.path(), "mainnet");
  ASSERT_FALSE(gateway);
  // The error comes from making the directory, the first step of saving.
  EXPECT_EQ(gateway.error().message(), "mkdir " + (dir.path() / "mainnet").string() + ": file exists");

  // A data directory that is a file is a read error for both.
  const fs::path file = dir.path() / "file";
  // A path that runs through a plain file fails with "not a directory", which is not the same as a
  // missing file, so no key is made.
  std::ofstream(file) << "x";
  EXPECT_EQ(error_of(load_or_create_identity(file, "mainnet")).message(),
            "open " + (file / "mainnet" / "relay_dilithium2.key").string() + ": not a directory");
}

TEST(RelayAcl, ListsAndTheirRule) {
  const NodeId a = testing::test_identity(1).node_id;
  const NodeId b = testing::test_identity(2).node_id;
  const NodeId c = testing::test_identity(3).node_id;
  const std::string a_hex = common::to_hex(a);
  std::string b_upper = common::to_hex(b);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : b_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Valid lines are `a` with blanks around it, `b` in upper case and `a` once more. Skipped are
  // the comment, the empty line, 62 digits, and `c` in three forms: with a trailing comment,
  // behind a '#', and with two extra characters on a last line without LF.
  const std::string text = "# allowed nodes\r\n  " + a_hex + "\t\r\n\n" + b_upper + "\n" + a_hex + "\n" +
                           a_hex.substr(0, 62) + "\n" + common::to_hex(c) + " # trailing comment\n#" +
                           common::to_hex(c) + "\n" + common::to_hex(c) + "zz";
  auto ids = parse_acl(text);
  ASSERT_TRUE(ids);
  // The repeated `a` counts once, and `c` must not appear.
  EXPECT_EQ(*ids, (std::set<NodeId>{a, b}));

  ACL acl;
  EXPECT_TRUE(acl.allowed(a));  // both lists empty
  acl.deny = {b};
  EXPECT_TRUE(acl.allowed(a));
  EXPECT_FALSE(acl.allowed(b));
  acl.allow = {a, b};
  EXPECT_TRUE(acl.allowed(a));
  EXPECT_FALSE(acl.allowed(b));  // in both: refused
  EXPECT_FALSE(acl.allowed(c));  // outside a non-empty allow list

  // At the limit the line is merely skipped as not hex; one byte more fails the whole text, even
  // without an LF.
  EXPECT_TRUE(parse_acl(std::string(65535, 'x') + "\n"));
  auto long_line = parse_acl(std::string(65536, 'x'));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message(), "relay: acl line too long");
}

TEST(RelayAcl, LoadsBothFiles) {
  common::testing::TempDir dir;
  const NodeId a = testing::test_identity(1).node_id;
  const NodeId b = testing::test_identity(2).node_id;
  std::ofstream(dir.path() / "allow") << common::to_hex(a) << "\n" << common::to_hex(b) << "\n";
  std::ofstream(dir.path() / "deny") << common::to_hex(b) << "\n";
  // `b` stands in both files, so refusing it below shows that each path fills its own list and
  // that deny wins.
  auto acl = load_acl(dir.path() / "allow", dir.path() / "deny");
  ASSERT_TRUE(acl);
  EXPECT_TRUE(acl->allowed(a));
  EXPECT_FALSE(acl->allowed(b));
  auto none = load_acl("", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->allow.empty() && none->deny.empty());
  // An empty path means no list, but a path that names no file is an error.
  auto missing = load_acl(dir.path() / "absent", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "absent").string() + ": no such file or directory");
}

}  // namespace
}  // namespace tarvel::relay
