/*
 * Three commands that parse their flags, load the chain parameters under the process environment
 * and print key=value lines. The two that judge an input, an address or a mnemonic, report
 * failures through refuse(), so a script can read the verdict from the first line. The mnemonic
 * passes from read_mnemonic through normalise_words into derive_wallet, and only the resulting
 * configuration comes back to the command. The migration command compares one height with the
 * deployment heights.
 */
#include "tarvel/cli/murok_check_commands.h"

#include <fmt/ostream.h>

#include "common/files.h"
#include "common/hex.h"
#include "common/strings.h"
#include "primitives/digest.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::cli {
namespace {

// Far above 24 words in any spacing; bounds what an endless input could make the command hold.
constexpr std::size_t kMaxMnemonicInputBytes = 64 * 1024;

// "<verdict>=false", "error=<text>" and the failure status.
int refuse(const CommandIo& io, std::string_view verdict, const common::Error& error) {
  fmt::print(io.out, "{}=false\nerror={}\n", verdict, error.message());
  io.out.flush();
  return 1;
}

// The mnemonic text: standard input for "-", else the named file.
common::Result<common::WipedBytes> read_mnemonic(const CommandIo& io, std::string_view source) {
  if (source == "-") {
    auto input = read_all_input(io, kMaxMnemonicInputBytes);
    // The prefix names the source; errors from a file already carry its path.
    if (!input) return common::wrapf(input.error(), "read stdin");
    return input;
  }
  auto file = common::read_secret_file(std::filesystem::path(source), kMaxMnemonicInputBytes);
  if (!file) return common::fail(file.error());
  // Copied so that both sources hand back the same type.
  return common::WipedBytes(file->span().begin(), file->span().end());
}

// The words separated by single blanks, whatever white space separated them.
common::WipedBytes normalise_words(common::ByteSpan text) {
  common::WipedBytes joined;
  for (std::string_view word : common::fields({reinterpret_cast<const char*>(text.data()), text.size()})) {
    // The blank goes in only once a word is present, so none leads or trails: "\n  a  \tb\r\n"
    // becomes "a b". Text without words gives an empty result, which the derivation then refuses
    // for its word count.
    if (!joined.empty()) joined.push_back(' ');
    joined.insert(joined.end(), word.begin(), word.end());
  }
  return joined;
}

// The wallet of the words read from `source` (see read_mnemonic).
common::Result<wallet::RingWalletConfig> derive_wallet(const CommandIo& io, std::string_view source) {
  // The words are read before the parameters are loaded, so an unreadable source is reported ahead
  // of a refused environment.
  auto text = read_mnemonic(io, source);
  if (!text) return common::fail(text.error());
  const common::WipedBytes mnemonic = normalise_words(*text);
  auto params = params::active(params::process_env());
  if (!params) return common::fail(params.error());
  return wallet::ring_wallet_config_from_mnemonic(&*params,
                                                  {reinterpret_cast<const char*>(mnemonic.data()), mnemonic.size()});
}

// "<label>_hash=" and the SHA-256 of the key in a public-key hex text, or "unavailable".
std::string key_fingerprint_line(std::string_view label, std::string_view key_hex) {
  const std::string_view trimmed = common::trim_space(key_hex);
  auto key = common::from_hex(trimmed);
  // The separate test for empty text keeps a missing key from being reported as the digest of zero
  // bytes. The digest is taken over the decoded key, not over its hex text.
  if (trimmed.empty() || !key) return fmt::format("{}_hash=unavailable\n", label);
  return fmt::format("{}_hash={}\n", label, common::to_hex(primitives::sha256(*key)));
}

}  // namespace

int cmd_murok_address_check(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("murok-address-check");
  std::string net = "mainnet";
  flags.string_var(&net, "net", net, "network");
  if (auto status = parse_flags(flags, args, io)) return *status;
  // Exactly one address is accepted; none or two end with the usage text.
  if (flags.args().size() != 1) return print_usage(io, "usage: tarvel murok-address-check -net mainnet <tvlr1...>\n");

  auto params = params::active(params::process_env());
  if (!params) return refuse(io, "address_ok", params.error());
  // Trimmed first, so that address_chars below counts the address without the blanks around it.
  const std::string_view address = common::trim_space(flags.args().front());
  // Decoding is done against the active parameters, so an intact address with another network's
  // prefix is refused too.
  auto key = addr::decode_ring_address(&*params, address);
  if (!key) return refuse(io, "address_ok", key.error());
  fmt::print(io.out,
             "address_ok=true\n"
             "network={}\n"
             "hrp={}\n"
             "address_class=murok-v3-mlkem\n"
             "address_chars={}\n"
             "mlkem_pub_len={}\n"
             "usable_for_mining=true\n",
             params->net, addr::ring_address_hrp(*params), address.size(), key->size());
  io.out.flush();
  return 0;
}

int cmd_murok_migration_status(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("murok-migration-status");
  std::string net = "mainnet";
  std::int64_t height = 0;
  flags.string_var(&net, "net", net, "network");
  flags.int64_var(&height, "height", height, "height to evaluate");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto params = params::active(params::process_env());
  if (!params) {
    // No verdict line comes before the error, since this command judges no input.
    fmt::print(io.out, "error={}\n", params.error().message());
    io.out.flush();
    return 1;
  }
  const params::Deployments& deploy = params->deploy;
  // An upgrade applies from its activation height on, that height included, and a negative
  // activation means never. With activation 0, height -1 is inactive and height 0 is active.
  const auto active = [height](std::int64_t activation) { return activation >= 0 && height >= activation; };
  // The sunset height is the first one at which v2 is refused, and a negative sunset means no end.
  // With sunset 10, height 9 is allowed and height 10 is not.
  const bool v2_allowed = deploy.murok_native_sunset < 0 || height < deploy.murok_native_sunset;
  fmt::print(io.out,
             "network={}\n"
             "height={}\n"
             "pqc_active={} activation={}\n"
             "muroknative_v2_active={} activation={}\n"
             "murok_v3_active={} activation={}\n"
             "muroknative_v2_allowed={} sunset={}\n"
             "active_backend=murok_mlkem_plus_mandatory_muroknative_verifier\n"
             "pq_only_privacy_backend=true\n",
             params->net, height, active(deploy.pqc), deploy.pqc, active(deploy.ring), deploy.ring,
             active(deploy.murok_v3), deploy.murok_v3, v2_allowed, deploy.murok_native_sunset);
  io.out.flush();
  return 0;
}

int cmd_murok_wallet_derive_check(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("murok-wallet-derive-check");
  std::string net = "mainnet";
  // With no option the words come from standard input.
  std::string mnemonic_file = "-";
  flags.string_var(&net, "net", net, "mainnet");
  flags.string_var(&mnemonic_file, "mnemonic-file", mnemonic_file, "read 24-word mnemonic from file, or '-' for stdin");
  if (auto status = parse_flags(flags, args, io)) return *status;

  auto config = derive_wallet(io, common::trim_space(mnemonic_file));
  // Any failure on the way ends here, also one that is not about the words: a refused environment
  // override prints mnemonic_ok=false as well.
  if (!config) return refuse(io, "mnemonic_ok", config.error());

  // Only public material is printed: the address and digests of the two public keys.
  fmt::print(io.out,
             "mnemonic_ok=true\n"
             "network={}\n"
             "wallet_class=murok-v3-mlkem\n"
             "derivation=tarvel-ringwallet-{{pqc,mlkem-seed}}-v4\n"
             "address={}\n"
             "{}{}",
             net, config->address, key_fingerprint_line("pqc_pub", config->pqc_pub_hex),
             key_fingerprint_line("mlkem_pub", config->mlkem_pub_hex));
  io.out.flush();
  return 0;
}

}  // namespace tarvel::cli
