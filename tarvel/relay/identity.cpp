/*
 * Loads or creates the Dilithium2 keys of nodes and gateways, derives node ids, and reads access
 * lists. Both identity loaders go through load_or_create_key, which parses an existing file or
 * generates a key and tries to save it, and reports the outcome of saving apart from the key so
 * that each loader can treat it in its own way. Access lists pass from load_acl through
 * load_acl_file to parse_acl, and ACL::allowed applies the result. The functions share no state
 * beyond the files.
 */
#include "tarvel/relay/identity.h"

#include <cerrno>

#include "common/files.h"
#include "common/hex.h"
#include "primitives/digest.h"

namespace tarvel::relay {
namespace {

namespace dilithium2 = primitives::dilithium2;
using common::fail;

// Part of the input of every node id: changing a byte of it would give every existing key a new
// id.
constexpr std::string_view kNodeIdLabel = "tarvel-relay-nodeid-dilithium2-v1";
// Counted without the LF: a line of 65,535 bytes passes, one of 65,536 fails the list.
constexpr std::size_t kMaxAclLineBytes = 65535;
// A key file holds 5,056 hex digits; anything far longer is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

bool is_relay_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, so that text must outlive it; text of blanks alone gives
// an empty view.
std::string_view trim_relay_space(std::string_view text) {
  while (!text.empty() && is_relay_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_relay_space(text.back())) text.remove_suffix(1);
  return text;
}

std::filesystem::path key_path(const std::filesystem::path& datadir, std::string_view network, std::string_view file) {
  return datadir / std::string(network) / std::string(file);
}

// The key pair in a key file's text; `size_error` names the identity in the size error.
common::Result<dilithium2::KeyPair> parse_key_file(const common::SecretBytes& contents, std::string_view size_error) {
  // Views the secret text in place instead of copying it into an ordinary string.
  const std::string_view text =
      trim_relay_space({reinterpret_cast<const char*>(contents.data()), contents.size()});
  // 5,056 digits give 2,528 bytes. An odd count rounds down here and is left to the decoder to
  // refuse.
  common::SecretBytes key(text.size() / 2);
  // Decoding comes before the size check, so a file with a bad digit gets the decoder's error even
  // when its length is wrong too.
  if (auto decoded = common::from_hex_into(text, key.span()); !decoded) return std::unexpected(decoded.error());
  if (key.size() != dilithium2::kSecretKeyBytes) return fail("{}", size_error);
  auto pub = dilithium2::public_key_from_secret(key.span());
  if (!pub) return std::unexpected(pub.error());
  return dilithium2::KeyPair{std::move(key), *pub};
}

// Writes the secret key as lower-case hex, atomically, mode 0600 in a directory of mode 0755.
common::Status save_key_file(const std::filesystem::path& path, const common::SecretBytes& secret_key) {
  if (auto made = common::make_directories(path.parent_path(), 0755); !made) return made;
  // The hex text is as secret as the key, so it is held in the same kind of buffer.
  common::SecretBytes text(secret_key.size() * 2);
  common::to_hex_into(secret_key.span(), {reinterpret_cast<char*>(text.data()), text.size()});
  return common::write_file_atomic(path, text.span(), 0600);
}

// Loads the key pair in `path`, or makes one when the file does not exist; `saved` holds the
// outcome of saving a new key.
struct LoadedKey {
  // For a key read from a file, `saved` is success; only a newly made key can carry a failure.
  dilithium2::KeyPair pair;
  common::Status saved;
};

common::Result<LoadedKey> load_or_create_key(const std::filesystem::path& path, std::string_view size_error,
                                             common::RandomSource& random) {
  auto contents = common::read_secret_file(path, kMaxKeyFileBytes);
  if (contents) {
    auto pair = parse_key_file(*contents, size_error);
    if (!pair) return std::unexpected(pair.error());
    return LoadedKey{std::move(*pair), {}};
  }
  if (contents.error().is(common::kFileTooLargeError)) return fail("{}", size_error);  // no key of the right size
  // Only a missing file leads on to a new key. Any other read error ends here, so a key that
  // exists but cannot be read is not overwritten.
  if (!contents.error().is(common::kNotExistError)) return std::unexpected(contents.error());
  LoadedKey created{dilithium2::generate_keypair(random), {}};
  // The outcome is kept and not returned as an error: the caller decides whether an unsaved key
  // will do.
  created.saved = save_key_file(path, created.pair.secret_key);
  return created;
}

}  // namespace

NodeId node_id_from_pub(common::ByteSpan public_key) {
  // Low byte first: 0x0102 becomes 02 01.
  const std::uint8_t scheme[2] = {kSchemeDilithium2 & 0xff, kSchemeDilithium2 >> 8};
  return primitives::Sha256()
      .update(common::as_bytes(kNodeIdLabel))
      .update(scheme)
      .update(public_key)
      .finish();
}

common::Result<Identity> load_or_create_identity(const std::filesystem::path& datadir, std::string_view network,
                                                 common::RandomSource& random) {
  // With an empty datadir the key path would be relative to the working directory.
  if (datadir.empty()) return fail("relay: datadir required");
  // A node whose key cannot be saved still runs, with a fresh identity for this run.
  auto key = load_or_create_key(key_path(datadir, network, kNodeKeyFileName), "relay: bad dilithium2 private key size",
                                random);
  if (!key) return std::unexpected(key.error());
  Identity identity;
  identity.pub = key->pair.public_key;
  identity.priv = std::move(key->pair.secret_key);
  // Derived from the key on every load; the file holds no id that could disagree with it.
  identity.node_id = node_id_from_pub(identity.pub);
  return identity;
}

common::Result<GatewayIdentity> load_or_create_gateway_identity(const std::filesystem::path& datadir,
                                                                std::string_view network,
                                                                common::RandomSource& random) {
  if (datadir.empty()) return fail("relay: missing datadir");
  auto key = load_or_create_key(key_path(datadir, network, kGatewayKeyFileName),
                                "relay: bad gateway dilithium2 private key size", random);
  if (!key) return std::unexpected(key.error());
  // Unlike a node, a gateway does not run on a key that would be gone after this run.
  if (!key->saved) return std::unexpected(key->saved.error());
  return GatewayIdentity{key->pair.public_key, std::move(key->pair.secret_key)};
}

bool ACL::allowed(const NodeId& id) const {
  // Deny is looked up first, so an id in both sets is refused.
  if (deny.contains(id)) return false;
  // An empty allow set restricts nobody, whether no path was given or the file held no ids.
  return allow.empty() || allow.contains(id);
}

common::Result<std::set<NodeId>> parse_acl(std::string_view text) {
  std::set<NodeId> ids;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without LF takes the rest of the text and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Measured before trimming, so blanks, a CR and comment lines count towards the limit too.
    if (line.size() > kMaxAclLineBytes) return fail("relay: acl line too long");
    const std::string_view entry = trim_relay_space(line);
    if (entry.empty() || entry.front() == '#') continue;
    NodeId id;
    // The whole entry must decode to 32 bytes, so an id followed by a comment is skipped. The set
    // absorbs duplicates.
    if (common::from_hex_into(entry, id)) ids.insert(id);
  }
  return ids;
}

common::Result<std::set<NodeId>> load_acl_file(const std::filesystem::path& path) {
  auto contents = common::read_file_if_exists(path);
  if (!contents) return std::unexpected(contents.error());
  // A list that was named must exist: a missing file is an error here, not an empty list.
  if (!*contents) return std::unexpected(common::path_error("open", path, ENOENT));
  return parse_acl({reinterpret_cast<const char*>((*contents)->data()), (*contents)->size()});
}

common::Result<ACL> load_acl(const std::filesystem::path& allow_path, const std::filesystem::path& deny_path) {
  ACL acl;
  if (!allow_path.empty()) {
    // The first failure returns at once, so no caller gets an ACL with one list missing.
    auto allow = load_acl_file(allow_path);
    if (!allow) return std::unexpected(allow.error());
    acl.allow = std::move(*allow);
  }
  if (!deny_path.empty()) {
    auto deny = load_acl_file(deny_path);
    if (!deny) return std::unexpected(deny.error());
    acl.deny = std::move(*deny);
  }
  return acl;
}

}  // namespace tarvel::relay
