/*
 * Reads, writes, creates and completes the wallet's JSON file and opens the database that belongs
 * to it. Loading parses the text, finds the protection the stored values need and opens each
 * sealed secret; saving settles a protection if the configuration has none, seals the secrets
 * again and writes the whole file. The protection found or made travels inside the
 * RingWalletConfig, so later saves and the database use the same key. Replacing a file and
 * creating one are separate paths, so that creation cannot overwrite a wallet another process has
 * just written.
 */
#include "tarvel/wallet/keys/wallet_file.h"

#include <array>

#include <boost/json/value.hpp>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/crypto/dilithium2.h"
#include "tarvel/wallet/keys/mnemonic.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::wallet {
namespace {

// These three names serve both as JSON keys and as the field name bound into each sealed value, so
// renaming one would make values sealed under the old name fail to open.
constexpr std::string_view kPqcPrivKey = "pqc_priv_hex";
constexpr std::string_view kMlkemPrivKey = "mlkem_priv_hex";
constexpr std::string_view kMnemonicKey = "mnemonic";
constexpr std::string_view kKdfKey = "secret_kdf";
constexpr std::string_view kScryptName = "scrypt";

common::RandomSource& random_of(const WalletOptions& options) {
  return options.random != nullptr ? *options.random : common::os_random();
}

bool has_passphrase(const WalletOptions& options) {
  // An empty passphrase counts as none, which sends the wallet to the key file.
  return options.passphrase != nullptr && !options.passphrase->empty();
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  // A bare file name has an empty parent path; "." makes it the current folder, so joining names
  // and creating the directory still work.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The three secret fields in file order, with their keys.
struct SecretField {
  std::string_view key;
  common::SecretBytes RingWalletConfig::*member;
};
// Parsing, detecting sealed values and opening them loop over this table, but serialise names its
// secrets one by one because the public keys go between them. A new secret field needs an entry
// here and a call there.
constexpr std::array<SecretField, 3> kSecretFields = {{{kPqcPrivKey, &RingWalletConfig::pqc_priv_hex},
                                                       {kMlkemPrivKey, &RingWalletConfig::mlkem_priv_hex},
                                                       {kMnemonicKey, &RingWalletConfig::mnemonic}}};

// A wallet file as read: the configuration with its secret fields as stored (sealed or plain),
// and the scrypt record of a passphrase wallet.
struct StoredWallet {
  RingWalletConfig config;
  std::optional<PassphraseKdf> kdf;
};

common::Status read_secret_text(const boost::json::value& value, const std::string& path, common::SecretBytes& out) {
  // A JSON null leaves `out` as it was, which is empty for a newly parsed wallet.
  if (value.is_null()) return {};
  if (!value.is_string()) return common::fail(common::json::type_error(value, path, "string"));
  const auto& text = value.get_string();
  out = common::SecretBytes(common::as_bytes(std::string_view(text.data(), text.size())));
  return {};
}

common::Status read_kdf(const boost::json::value& value, const std::string& path, std::optional<PassphraseKdf>& out) {
  // A null record counts as no record, so the wallet is not treated as a passphrase wallet.
  if (value.is_null()) return {};
  std::string name, salt_hex;
  std::uint64_t n = 0, r = 0, p = 0;
  common::json::Fields fields(path);
  fields.text("kdf", name).text("salt_hex", salt_hex).uint64("n", n).uint64("r", r).uint64("p", p);
  if (auto ok = fields.decode(value); !ok) return ok;
  if (name != kScryptName) return common::fail("{}: unsupported key derivation {}", path, common::quote(name));
  auto salt = common::from_hex(salt_hex);
  if (!salt) return common::wrapf(salt.error(), "{}.salt_hex", path);
  // Checked before the narrowing casts: an r of 4294967296 would otherwise become 0. The salt's
  // length and the cost itself are judged later, when from_passphrase derives the key.
  if (r > UINT32_MAX || p > UINT32_MAX) return common::fail("{}: scrypt r and p must fit 32 bits", path);
  out = PassphraseKdf{std::move(*salt), {n, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(p)}};
  return {};
}

common::Result<StoredWallet> parse_wallet(const std::filesystem::path& path, std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return common::wrapf(document.error(), "parse {}", path.string());
  // A JSON null would decode as a wallet with no field set, and fail later on its empty address.
  if (document->is_null()) return common::fail("parse {}: not a wallet: the file holds null", path.string());
  StoredWallet stored;
  RingWalletConfig& config = stored.config;
  common::json::Fields fields;
  fields.text("address", config.address).text("pqc_pub_hex", config.pqc_pub_hex);
  fields.text("mlkem_pub_hex", config.mlkem_pub_hex).text("db_path", config.db_path);
  for (const SecretField& secret : kSecretFields) {
    // The callbacks hold references to `config` and to entries of the static table; both outlive
    // the decode call below that runs them.
    fields.record(secret.key, [&config, &secret](const boost::json::value& value, const std::string& member) {
      return read_secret_text(value, member, config.*secret.member);
    });
  }
  fields.record(kKdfKey, [&stored](const boost::json::value& value, const std::string& member) {
    return read_kdf(value, member, stored.kdf);
  });
  if (auto ok = fields.decode(*document); !ok) return common::wrapf(ok.error(), "parse {}", path.string());
  // The default is filled in here as well as in prepare_save, so a loaded configuration has a
  // database name even if it is never saved.
  if (config.db_path.empty()) config.db_path = kWalletDatabaseName;
  return stored;
}

bool any_sealed(const RingWalletConfig& config) {
  for (const SecretField& secret : kSecretFields) {
    if (is_sealed((config.*secret.member).span())) return true;
  }
  return false;
}

// The protection a stored wallet needs, or null for a wallet whose file holds only plain values.
common::Result<std::shared_ptr<const SecretProtection>> stored_protection(const std::filesystem::path& path,
                                                                          const StoredWallet& stored,
                                                                          const WalletOptions& options) {
  // The record alone decides: a file that carries one needs the passphrase even if none of its
  // values is sealed.
  if (stored.kdf) {
    if (!has_passphrase(options)) {
      return common::fail("wallet passphrase required: {} is protected by a passphrase", path.string());
    }
    auto protection = SecretProtection::from_passphrase(options.passphrase->span(), *stored.kdf);
    if (!protection) return common::fail(protection.error());
    return std::make_shared<const SecretProtection>(std::move(*protection));
  }
  // This comes before the passphrase check so that a plain file opened with a passphrase is
  // accepted; with no protection set, its next save seals it under that passphrase.
  if (!any_sealed(stored.config)) return std::shared_ptr<const SecretProtection>();
  if (has_passphrase(options)) {
    return common::fail("wallet secrets of {} are protected by its key file, not by a passphrase", path.string());
  }
  // The key file is only read here, not created, since a new key could not open values that are
  // already sealed.
  auto protection = read_key_file(directory_of(path));
  if (!protection) return common::fail(protection.error());
  return std::make_shared<const SecretProtection>(std::move(*protection));
}

// The protection for a wallet file that has none yet: the passphrase's, or the directory's key file
// (created when missing: nothing sealed depends on an older one).
common::Result<std::shared_ptr<const SecretProtection>> new_protection(const std::filesystem::path& dir,
                                                                       const WalletOptions& options) {
  // An existing key file in the directory is reused, so a second plain wallet sealed there shares
  // its key.
  auto protection = has_passphrase(options)
                        ? protection_from_new_passphrase(options.passphrase->span(), options.scrypt_cost,
                                                         random_of(options))
                        : read_or_create_key_file(dir, random_of(options));
  if (!protection) return common::fail(protection.error());
  return std::make_shared<const SecretProtection>(std::move(*protection));
}

// The file's text: the seven keys in order, empty keys and secrets left out, secrets sealed, then
// the scrypt record of a passphrase wallet.
common::Result<std::string> serialise(const RingWalletConfig& config, const SecretProtection& protection,
                                      common::RandomSource& random) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.begin_object().field("address", config.address);
  // Every save seals each secret afresh, so the file's text changes even when the configuration
  // does not. The address is bound into each value and must be final by now: if it is edited in
  // the file afterwards, the secrets no longer open.
  const auto secret_field = [&](std::string_view key, const common::SecretBytes& value) {
    if (!value.empty()) writer.field(key, protection.seal(key, config.address, value.span(), random));
  };
  secret_field(kPqcPrivKey, config.pqc_priv_hex);
  writer.field_omitempty("pqc_pub_hex", config.pqc_pub_hex);
  secret_field(kMlkemPrivKey, config.mlkem_priv_hex);
  writer.field_omitempty("mlkem_pub_hex", config.mlkem_pub_hex);
  secret_field(kMnemonicKey, config.mnemonic);
  writer.field("db_path", config.db_path);
  // This record is what makes stored_protection ask for the passphrase at the next load. A
  // key-file wallet has none and is recognised by its sealed values alone.
  if (const auto& kdf = protection.passphrase_kdf()) {
    writer.key(kKdfKey).begin_object().field("kdf", kScryptName).field("salt_hex", common::to_hex(kdf->salt));
    writer.field("n", kdf->cost.n).field("r", kdf->cost.r).field("p", kdf->cost.p).end_object();
  }
  writer.end_object();
  auto text = writer.finish();
  if (text) text->push_back('\n');
  return text;
}

// Fills db_path, settles the protection and returns the file's text.
common::Result<std::string> prepare_save(const std::filesystem::path& path, RingWalletConfig& config,
                                         const WalletOptions& options) {
  const auto dir = directory_of(path);
  // The directory has to exist before new_protection, which may write the key file into it.
  if (auto made = common::make_directories(dir, 0755); !made) return common::fail(made.error());
  if (config.db_path.empty()) config.db_path = kWalletDatabaseName;
  // A protection already present is kept, so passing a different passphrase in the options does
  // not re-key a loaded wallet. A new one is stored in `config`, and its key file is written
  // before the wallet file; a stop between the two leaves an unused key that the next attempt
  // picks up.
  if (!config.protection) {
    auto protection = new_protection(dir, options);
    if (!protection) return common::fail(protection.error());
    config.protection = std::move(*protection);
  }
  return serialise(config, *config.protection, random_of(options));
}

bool keys_equal(std::string_view stored, std::string_view derived) {
  // Only the stored side is trimmed and lower-cased, so `derived` must already be lower-case hex
  // without spaces.
  return common::to_lower(common::trim_space(stored)) == derived;
}

bool blank(const common::SecretBytes& value) { return common::trim_space(secret_text(value)).empty(); }
bool blank(std::string_view value) { return common::trim_space(value).empty(); }

bool holds_no_keys(const RingWalletConfig& config) {
  return blank(config.pqc_priv_hex) && blank(config.pqc_pub_hex) && blank(config.mlkem_priv_hex) &&
         blank(config.mlkem_pub_hex);
}

// Adds what a loaded wallet lacks (see ensure_ring_wallet); true when something was added.
common::Result<bool> complete_wallet(const std::filesystem::path& path, const params::ChainParams* params,
                                     RingWalletConfig& config, const WalletOptions& options) {
  // A pair counts as missing when either half is blank, and white space alone counts as blank.
  // When the pair is derived from the words, both halves are written together and so belong to one
  // key.
  const bool pqc_missing = blank(config.pqc_priv_hex) || blank(config.pqc_pub_hex);
  const bool mlkem_missing = blank(config.mlkem_priv_hex) || blank(config.mlkem_pub_hex);
  // A mnemonic that is absent or does not decode is not an error here; it selects the branch that
  // makes missing keys at random.
  auto entropy = mnemonic_to_entropy(secret_text(config.mnemonic));
  if (entropy) {
    auto derived = derive_wallet_keys(*entropy);
    if (!derived) return common::fail(derived.error());
    // Compared before the moves below empty `derived`. A missing pair is left out, since it is
    // about to be filled from the same words.
    const bool mismatch = (!pqc_missing && !keys_equal(config.pqc_pub_hex, derived->pqc_pub_hex)) ||
                          (!mlkem_missing && !keys_equal(config.mlkem_pub_hex, derived->mlkem_pub_hex));
    if (mismatch) {
      // A mismatch is only reported: the stored keys stay in use, and it does not by itself cause
      // a save, so the warning returns on each later completion.
      const common::LogSink warn = options.warn ? options.warn : common::stderr_sink();
      warn(fmt::format("warning: keys in {} do not match its mnemonic; the words do not restore them\n",
                       path.string()));
    }
    if (pqc_missing) {
      config.pqc_priv_hex = std::move(derived->pqc_priv_hex);
      config.pqc_pub_hex = std::move(derived->pqc_pub_hex);
    }
    if (mlkem_missing) {
      config.mlkem_priv_hex = std::move(derived->mlkem_priv_hex);
      config.mlkem_pub_hex = std::move(derived->mlkem_pub_hex);
    }
  } else {
    if (pqc_missing) {
      // This pair is drawn from the random source and has no link to any words, so only the wallet
      // file preserves it.
      const auto pair = crypto::dilithium2_keygen_deterministic(random_of(options));
      config.pqc_priv_hex = secret_hex(pair.secret_key.span());
      config.pqc_pub_hex = common::to_hex(pair.public_key);
    }
    if (mlkem_missing) {
      if (auto ok = ensure_wallet_mlkem(&config, random_of(options)); !ok) return common::fail(ok.error());
    }
  }
  // The address encodes the ML-KEM public key, so it is considered only after that pair has been
  // filled in. An address that still decodes is kept; an empty or unreadable one is built from the
  // new key.
  if (mlkem_missing && !addr::decode_ring_address(params, config.address)) {
    auto public_key = wallet_mlkem_pub_bytes(config);
    if (!public_key) return common::fail(public_key.error());
    auto address = addr::encode_ring_address(params, *public_key);
    if (!address) return common::fail(address.error());
    config.address = std::move(*address);
  }
  return pqc_missing || mlkem_missing;
}

}  // namespace

common::Result<RingWalletConfig> load_ring_wallet(const std::filesystem::path& path, const WalletOptions& options) {
  auto bytes = common::read_secret_file(path, kMaxWalletFileBytes);
  if (!bytes) return common::fail(bytes.error());
  // The text is a view into `bytes`, which lives until the decoding has returned.
  return decode_ring_wallet(path, secret_text(*bytes), options);
}

// `path` is not read here. It names the wallet in error messages and locates the directory whose
// key file may be needed.
common::Result<RingWalletConfig> decode_ring_wallet(const std::filesystem::path& path, std::string_view text,
                                                    const WalletOptions& options) {
  auto stored = parse_wallet(path, text);
  if (!stored) return common::fail(stored.error());
  auto protection = stored_protection(path, *stored, options);
  if (!protection) return common::fail(protection.error());
  RingWalletConfig& config = stored->config;
  for (const SecretField& secret : kSecretFields) {
    common::SecretBytes& value = config.*secret.member;
    // Plain and sealed values may stand side by side in one file; plain ones are taken as they are
    // and become sealed at the next save.
    if (!is_sealed(value.span())) continue;
    // The pointer cannot be null here: stored_protection returns null only when no value is
    // sealed, and then the line above skips them all. The address comes from the file itself, so a
    // changed address makes this step fail.
    auto plain = (*protection)->open(secret.key, config.address, value.span());
    if (!plain) return common::fail(plain.error());
    value = std::move(*plain);
  }
  // A file of plain values has no protection yet: its next save settles one.
  config.protection = std::move(*protection);
  // `config` is a reference into `stored`, so without the move the return would ask for a copy.
  return std::move(config);
}

// `config` is not const because saving may fill in its db_path and protection. The file is
// replaced as a whole, whatever it held before, so this suits a wallet that was loaded; a new one
// goes through create_ring_wallet_from_entropy.
common::Status save_ring_wallet(const std::filesystem::path& path, RingWalletConfig* config,
                                const WalletOptions& options) {
  if (config == nullptr) return common::fail("nil ringwallet config");
  auto text = prepare_save(path, *config, options);
  if (!text) return common::fail(text.error());
  return common::write_file_atomic(path, common::as_bytes(*text), 0600);
}

common::Result<RingWalletConfig> create_ring_wallet_from_entropy(const std::filesystem::path& dir,
                                                                const params::ChainParams* params,
                                                                common::ByteSpan entropy,
                                                                const WalletOptions& options) {
  auto config = create_ring_wallet_config_from_entropy(params, entropy);
  if (!config) return config;
  config->db_path = kWalletDatabaseName;
  const auto path = dir / kWalletFileName;
  auto text = prepare_save(path, *config, options);
  if (!text) return common::fail(text.error());
  // Fails with kExistError when a wallet file is already there, and the error is passed on with
  // its cause because ensure_ring_wallet tests for it.
  if (auto created = common::create_file_durably(path, common::as_bytes(*text), 0600); !created) {
    return common::fail(created.error());
  }
  return config;
}

// Loads the directory's wallet, creates it when there is none, and fills in missing keys of one
// that already existed.
common::Result<RingWalletConfig> ensure_ring_wallet(const std::filesystem::path& dir, const params::ChainParams* params,
                                                   const WalletOptions& options) {
  if (params == nullptr) return common::fail("nil params");
  const auto path = dir / kWalletFileName;
  auto config = load_ring_wallet(path, options);
  // Only an absent wallet file leads to creation. A wrong passphrase, a damaged file or a lost key
  // file falls through and is returned, so new entropy does not take the place of a wallet that
  // merely fails to open.
  if (!config && config.error().is(common::kNotExistError)) {
    Entropy entropy;
    random_of(options).fill(entropy);
    config = create_ring_wallet_from_entropy(dir, params, entropy, options);
    // A wallet created just now returns at once; the completion below is for wallets that were
    // loaded.
    if (config || !config.error().is(common::kExistError)) return config;
    // Another process created the wallet meanwhile: it is this directory's wallet.
    config = load_ring_wallet(path, options);
  }
  if (!config) return config;
  auto added = complete_wallet(path, params, *config, options);
  if (!added) return common::fail(added.error());
  // Saved before returning, because keys made at random would otherwise be lost and differ on the
  // next call.
  if (*added) {
    if (auto saved = save_ring_wallet(path, &*config, options); !saved) return common::fail(saved.error());
  }
  return config;
}

OpenedWallet::OpenedWallet() = default;
OpenedWallet::OpenedWallet(OpenedWallet&&) noexcept = default;
OpenedWallet& OpenedWallet::operator=(OpenedWallet&&) noexcept = default;
OpenedWallet::~OpenedWallet() = default;

// Example: with the wallet file in "w" and db_path "w/ringwallet.sqlite", the candidate is
// "w/w/ringwallet.sqlite". If that does not exist, the result is the database beside the file,
// unless that one is absent too and "w/w" is a directory.
std::filesystem::path wallet_database_path(const std::filesystem::path& wallet_file, std::string_view db_path) {
  const std::filesystem::path written(db_path);
  if (written.is_absolute()) return written;
  const auto dir = directory_of(wallet_file);
  const auto beside = dir / kWalletDatabaseName;
  if (written.empty()) return beside;
  const auto candidate = dir / written;
  // These overloads report a failure through the code instead of throwing, and a failed query
  // counts as "does not exist".
  std::error_code ignored;
  if (std::filesystem::exists(candidate, ignored)) return candidate;
  // An older version wrote the path from the folder it ran in ("w/ringwallet.sqlite"), which
  // names nothing beside the file: such a file's database is the one beside it.
  if (!std::filesystem::exists(beside, ignored) && std::filesystem::is_directory(candidate.parent_path(), ignored)) {
    return candidate;
  }
  return beside;
}

common::Result<OpenedWallet> open_ring_sqlite(const std::filesystem::path& dir, const WalletOptions& options) {
  const auto path = dir / kWalletFileName;
  OpenedWallet opened;
  auto config = load_ring_wallet(path, options);
  if (!config) return common::fail(config.error());
  opened.config = std::move(*config);
  // The parameters are taken from an empty environment, not from the process's own.
  const auto mainnet = params::active(params::empty_env());
  if (!mainnet) return common::fail(mainnet.error());
  // A file that holds the words and no key (a wallet restored from its words) gets its keys and
  // address derived from them on first use. A file missing some keys is not completed here: it is
  // damaged, and random keys are only ever made by ensure_ring_wallet.
  if (holds_no_keys(opened.config) && mnemonic_to_entropy(secret_text(opened.config.mnemonic))) {
    auto added = complete_wallet(path, &*mainnet, opened.config, options);
    if (!added) return common::fail(added.error());
    // Saved before the database is opened, so the keys are on disk first. The save also seals the
    // mnemonic again under the address just derived.
    if (auto saved = save_ring_wallet(path, &opened.config, options); !saved) return common::fail(saved.error());
  }
  auto public_key = addr::decode_ring_address(&*mainnet, opened.config.address);
  if (!public_key) return common::fail(public_key.error());
  opened.address.mlkem_pub = std::move(*public_key);
  // Only a file of plain values gets here without a protection. The save seals them and sets
  // config.protection, which the store below is given.
  if (!opened.config.protection) {
    if (auto saved = save_ring_wallet(path, &opened.config, options); !saved) return common::fail(saved.error());
  }
  opened.database_path = wallet_database_path(path, opened.config.db_path);
  // The store shares the protection object with the configuration. `options.random` is passed on
  // as it is, null included, while a missing clock is replaced by the real one.
  auto store = SQLiteStore::open(opened.database_path, opened.config.protection, opened.config.address,
                                 options.random, options.clock != nullptr ? *options.clock : common::real_clock());
  if (!store) return common::fail(store.error());
  opened.store = std::move(*store);
  return opened;
}

}  // namespace tarvel::wallet
