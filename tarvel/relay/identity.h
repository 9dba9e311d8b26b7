#pragma once
// Relay identities and access lists. Every node that uses relay gateways has a long-lived
// Dilithium2 key pair; the 32-byte node id derived from its public key is its address inside the
// relay network. A gateway has a key pair of its own to sign its announcements. Both live in key
// files under <datadir>/<network>/ and are created on first use. A gateway may restrict the node
// ids it serves with allow and deny lists read from text files.
//
// Key file: the packed private key as 5,056 lower-case hex digits, no line end, mode 0600, in a
// directory made with mode 0755; written atomically. The public key and node id are always
// derived again when the file is read, and a bad file is never replaced.

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "primitives/dilithium2.h"

namespace tarvel::relay {

// The scheme number of Dilithium2 in every relay format and digest.
inline constexpr std::uint16_t kSchemeDilithium2 = 0x0102;

using NodeId = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kNodeKeyFileName = "relay_dilithium2.key";
inline constexpr std::string_view kGatewayKeyFileName = "gateway_dilithium2.key";

// SHA-256 of the 33-byte label "tarvel-relay-nodeid-dilithium2-v1", the scheme 0x0102 as two bytes
// little-endian and the public key.
NodeId node_id_from_pub(common::ByteSpan public_key);

// A node's relay identity.
struct Identity {
  NodeId node_id{};
  primitives::dilithium2::PublicKey pub{};
  common::SecretBytes priv;  // packed, primitives::dilithium2::kSecretKeyBytes
};

// A gateway's signing identity; a gateway has no node id.
struct GatewayIdentity {
  primitives::dilithium2::PublicKey pub{};
  common::SecretBytes priv;
};

// Reads <datadir>/<network>/relay_dilithium2.key, or makes a key pair from `random` when the file
// (or its directory) does not exist. A new key that cannot be saved is still returned, for this
// run. Errors: "relay: datadir required", the file's read error, the hex decoder's error, "relay:
// bad dilithium2 private key size", the key's parse error.
common::Result<Identity> load_or_create_identity(const std::filesystem::path& datadir, std::string_view network,
                                                 common::RandomSource& random = common::os_random());

// The same for <datadir>/<network>/gateway_dilithium2.key, except that a key that cannot be saved
// is an error. Errors: "relay: missing datadir", "relay: bad gateway dilithium2 private key size",
// and those above.
common::Result<GatewayIdentity> load_or_create_gateway_identity(const std::filesystem::path& datadir,
                                                                std::string_view network,
                                                                common::RandomSource& random = common::os_random());

// Allow and deny lists of node ids.
struct ACL {
  std::set<NodeId> allow;
  std::set<NodeId> deny;

  // False for an id in `deny`; otherwise, with a non-empty `allow`, whether the id is in it;
  // otherwise true.
  bool allowed(const NodeId& id) const;
};

// Reads the lists; an empty path leaves that list empty. A file that cannot be read, or that has a
// line of more than 65,535 bytes before its LF, fails the whole load.
common::Result<ACL> load_acl(const std::filesystem::path& allow_path, const std::filesystem::path& deny_path);

// One list file: a node id per line as 64 hex digits in either case; blanks (space, tab, CR, LF)
// around a line are ignored; empty lines and lines whose first non-blank character is '#' are
// skipped, and so is every line that is not exactly 32 bytes of hex. Errors: the file's read
// error, "relay: acl line too long".
common::Result<std::set<NodeId>> load_acl_file(const std::filesystem::path& path);
// The same rules over a list's text.
common::Result<std::set<NodeId>> parse_acl(std::string_view text);

}  // namespace tarvel::relay
