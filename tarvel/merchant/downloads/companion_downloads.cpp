/*
 * Finds, opens and describes the companion binaries offered for download, and builds the JSON that
 * announces them. The Linux companion is the running executable itself, while the Windows one lies
 * in a download folder named by the environment or found beside the executable. open_companion
 * first locates the file, then opens and hashes it, and fills the size and digest from the opened
 * file, so its result is complete. companion_platform_entry builds on it and turns a failure into
 * an error object. companion_manifest renders an artifact it is given and adds the shared build
 * markers.
 */
#include "tarvel/merchant/downloads/companion_downloads.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/downloads/companion_zip.h"
#include "tarvel/merchant/downloads/wallet_lite_markers.h"
#include "tarvel/node/rpc/wire.h"

namespace tarvel::merchant {
namespace {

using common::JsonMember;
using common::JsonObject;

// The public names of the downloads. The Linux one need not match the running executable's name on
// disk, which is reported separately as the artifact's source.
constexpr std::string_view kLinuxFilename = "tarvel_linux_amd64_prod";
constexpr std::string_view kWindowsFilename = "tarvel_windows_amd64_companion.exe";
constexpr std::string_view kPublicPrefix = "/downloads/tarvel-wallet-companion/";
constexpr std::string_view kDLLMissing = "windows companion runtime dll not installed on relay: expected ";

// The prefix already ends in a slash, so platform "p" and file "f" give
// "/downloads/tarvel-wallet-companion/p/f". The result is a path without a host.
std::string public_url(std::string_view platform, std::string_view file) {
  return fmt::format("{}{}/{}", kPublicPrefix, platform, file);
}

// The size and digest stay empty until open_companion has the file open. The command uses the
// public filename twice, because that is what the downloaded file is called. The Windows fields
// are left empty on purpose: companion_platform_entry tests windows_runtime_dll to decide whether
// to add the ZIP and installer keys.
CompanionArtifact linux_artifact(const std::filesystem::path& executable) {
  return {.platform = std::string(kLinuxCompanionPlatform),
          .path = executable,
          .filename = std::string(kLinuxFilename),
          .source = executable.filename().string(),
          .size = 0,
          .sha256 = {},
          .download_url = public_url(kLinuxCompanionPlatform, kLinuxFilename),
          .run_command = fmt::format("chmod +x ./{0} && ./{0} client-scannerd -net mainnet -listen 127.0.0.1:28777",
                                     kLinuxFilename),
          .windows_install_command = {},
          .windows_runtime_dll = {},
          .windows_zip_download_url = {},
          .windows_zip_filename = {}};
}

// Fills the Windows fields too, which makes companion_platform_entry announce the ZIP and the
// installer. Both commands start from the folder holding the downloads, and the install command
// passes the executable and the DLL by name, so a renamed constant changes the published commands
// as well.
CompanionArtifact windows_artifact(const std::filesystem::path& path) {
  return {.platform = std::string(kWindowsCompanionPlatform),
          .path = path,
          .filename = std::string(kWindowsFilename),
          .source = path.filename().string(),
          .size = 0,
          .sha256 = {},
          .download_url = public_url(kWindowsCompanionPlatform, kWindowsFilename),
          .run_command = fmt::format(".\\{} client-scannerd -net mainnet -listen 127.0.0.1:28777", kWindowsFilename),
          .windows_install_command = fmt::format(
              "PowerShell -ExecutionPolicy Bypass -File .\\install-tarvel-companion.ps1 -CompanionExe .\\{} "
              "-RuntimeDll .\\{}",
              kWindowsFilename, kCompanionRuntimeDLL),
          .windows_runtime_dll = std::string(kPublicRuntimeDLLURL),
          .windows_zip_download_url = std::string(kPublicCompanionZipURL),
          .windows_zip_filename = std::string(kCompanionZipFilename)};
}

// Written for whoever runs the relay: it gives the full path that was tried, the script that
// builds the binary and the files to copy. The DLL is mentioned too, although the executable alone
// is tested before this error is returned.
common::Error windows_not_installed(const std::filesystem::path& expected) {
  return common::Error(fmt::format(
      "windows companion binary not installed on relay: expected {}; build with scripts/build_windows_companion.sh "
      "and copy dist/client-companion/windows-amd64/{} plus {} there; marker={}",
      expected.string(), kWindowsFilename, kCompanionRuntimeDLL, kWindowsDeployFixMarker));
}

// The companion's file without opening it: the artifact (size and digest still empty), or the
// errors of open_companion that need no reading.
common::Result<CompanionArtifact> locate_companion(const common::EnvLookup& env, std::string_view platform) {
  // Resolved before the platform is looked at, so a failure here is also what a request for
  // Windows or for an unknown platform reports.
  auto executable = running_executable();
  if (!executable) return common::fail(common::Error::wrap("cannot locate running binary", std::move(executable.error())));
  if (platform == kLinuxCompanionPlatform) {
    // The word struct is required, because stat is also the name of a function.
    struct stat st {};
    // On Linux the link of a binary deleted while it runs ends in " (deleted)". No such path
    // normally exists, so after a replacement on disk this check can fail although the process is
    // still running.
    if (::stat(executable->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return common::fail("cannot stat running binary");
    return linux_artifact(*executable);
  }
  if (platform == kWindowsCompanionPlatform) {
    auto dir = companion_download_dir(env);
    if (!dir) return common::fail(std::move(dir.error()));
    const std::filesystem::path path = windows_companion_folder(*dir) / kWindowsFilename;
    // A folder of that name is treated like a missing file and leads to the same installation
    // message.
    if (!regular_file_exists(path)) return common::fail(windows_not_installed(path));
    return windows_artifact(path);
  }
  // Platforms are compared exactly, so aliases and capitals have to go through
  // normalize_companion_platform first. The name is quoted to make blanks or an empty text visible
  // in the message.
  return common::fail("unsupported companion platform {}", common::quote(platform));
}

}  // namespace

// Looks for the whole path segment, both slashes included: "/x/windows-amd64/f" is Windows, but
// "/x/windows-amd64" is not. Whatever lacks the segment counts as Linux, so an unknown platform in
// a path is not refused here.
std::string_view companion_platform_of_path(std::string_view path) {
  return path.find("/windows-amd64/") != std::string_view::npos ? kWindowsCompanionPlatform : kLinuxCompanionPlatform;
}

// The slash is part of the match: "/a/murokcore.dll" qualifies, while "murokcore.dll" alone or
// "/a/xmurokcore.dll" does not. Letter case matters.
bool names_companion_runtime_dll(std::string_view path) { return path.ends_with("/murokcore.dll"); }

// The folder on disk, not the public URL: a download folder "/srv/dl" gives
// "/srv/dl/windows-amd64", where locate_companion expects the executable.
std::filesystem::path windows_companion_folder(const std::filesystem::path& dir) { return dir / "windows-amd64"; }

std::string companion_runtime_dll_missing(const std::filesystem::path& expected) {
  return std::string(kDLLMissing) + expected.string();
}

// Opens the path once and asks the opened file for its digest, so that digest and the returned
// file belong together even if the path is replaced afterwards. The digest cache is the service's
// shared feature state. Both failures carry the caller's context, and the wrapped error tells
// opening from hashing.
common::Result<std::pair<DownloadFile, std::string>> open_hashed_download(Service& service,
                                                                          const std::filesystem::path& path,
                                                                          std::string_view context) {
  auto file = DownloadFile::open(path);
  if (!file) return common::fail(common::Error::wrap(context, std::move(file.error())));
  auto digest = file->sha256_hex(service.feature_state<FileDigestCache>());
  if (!digest) return common::fail(common::Error::wrap(context, std::move(digest.error())));
  return std::pair{std::move(*file), std::move(*digest)};
}

// Needs an artifact whose size and digest are filled, as open_companion returns it; one straight
// from locate_companion would publish a size of 0 and an empty checksum. For Linux the Windows
// keys taken from the artifact are still written, as empty strings, so clients find the same keys
// on both platforms.
JsonObject companion_manifest(const CompanionArtifact& a) {
  JsonObject m{
      {"arity4_folding_profile_marker", "TARVEL_ARITY4_FOLDING_PROFILE_CE=1"},
      {"arity4_folding_prototype_marker", "TARVEL_ARITY4_FOLDING_PROTOTYPE_CD=1"},
      {"bdlop_limb_packing_profile_marker", "TARVEL_BDLOP_LIMB_PACKING_PROFILE_CE=1"},
      {"bdlop_limb_packing_prototype_marker", "TARVEL_BDLOP_LIMB_PACKING_PROTOTYPE_CD=1"},
      {"binary_ring_commitment_encoding_marker", "TARVEL_BINARY_RING_COMMITMENT_ENCODING_CD=1"},
      {"client_key_image_conflict_retry_marker", "TARVEL_CLIENT_KEY_IMAGE_CONFLICT_RETRY_CC=1"},
      {"client_transfer_submit_base64_marker", "TARVEL_CLIENT_TRANSFER_SUBMIT_BASE64_RAWTX_CD=1"},
      {"compact_proof_profile_activation_marker", "TARVEL_COMPACT_PROOF_PROFILE_ACTIVATION_CE=1"},
      {"compact_proof_verifier_profile_marker", "TARVEL_COMPACT_PROOF_VERIFIER_PROFILE_CE=1"},
      {"installer_watchdog_marker", "TARVEL_INSTALLER_WATCHDOG_DIAGNOSTICS=1"},
      {"mainnet_compact_proof_profile_marker", "TARVEL_MAINNET_COMPACT_PROOF_PROFILE_CE=1"},
      {"merchant_ledger_no_rawtx_duplicate_marker", "TARVEL_MERCHANT_LEDGER_NO_RAWTX_DUPLICATE_CD=1"},
      {"proof_profile_mainnet_guard_marker", "TARVEL_PROOF_PROFILE_MAINNET_GUARD_CE=1"},
      {"proof_serialization_compaction_marker", "TARVEL_PROOF_SERIALIZATION_COMPACTION_CD=1"},
      {"transfer_size_compaction_marker", "TARVEL_TRANSFER_SIZE_COMPACTION_CD=1"},

      {"authorization", "workspace session / API key required for manifest and binary download"},
      {"browser_limit",
       "browser can download and invoke an installed protocol handler, but cannot silently execute new binaries"},
      {"download_url", a.download_url},
      {"filename", a.filename},
      {"nearest_relay_model",
       "current HTTPS dashboard relay serves the download; DNS/ingress can route users to the nearest relay"},
      {"ok", true},
      {"platform", a.platform},
      {"recommended_user_experience",
       "unlock the local vault first for read-only address authorization; install Windows companion for decrypted "
       "balance and signing"},
      {"run_command", a.run_command},
      {"secret_boundary", "relay serves binary/checksum only; mnemonic/scanner/spend keys stay in browser/local companion"},
      {"sha256", a.sha256},
      {"size_bytes", a.size},
      {"source_binary", a.source},
      {"vault_address_auth",
       "buildfix14i: local vault signs a short-lived read-only address authorization so the relay can return "
       "encrypted notes/address metadata without receiving the 24 words"},
      {"windows_install_command", a.windows_install_command},
      {"windows_protocol_url", "tarvel-companion://start?net=mainnet&listen=127.0.0.1:28777"},
      {"windows_runtime_dll", a.windows_runtime_dll},
      {"windows_zip_download_url", a.windows_zip_download_url},
      {"windows_zip_filename", a.windows_zip_filename},
  };
  // Adds the limits, flags and version that are not specific to one artifact.
  add_build_markers(m);
  return m;
}

// Maps the accepted aliases, after trimming and lower-casing, to the two platform constants: "
// Win-AMD64 " becomes the Windows one, and an empty name means Linux.
std::string normalize_companion_platform(std::string_view name) {
  std::string platform = common::to_lower(common::trim_space(name));
  if (platform.empty() || platform == "linux" || platform == "linux-x64" || platform == "linux-amd64") {
    return std::string(kLinuxCompanionPlatform);
  }
  if (platform == "win" || platform == "windows" || platform == "windows-x64" || platform == "win-amd64" ||
      platform == "windows-amd64") {
    return std::string(kWindowsCompanionPlatform);
  }
  // An unknown name is handed on rather than refused: "Darwin" comes back as "darwin", and
  // locate_companion then rejects it by that name.
  return platform;
}

common::Result<std::filesystem::path> running_executable() {
  std::error_code error;
  // The overload with an error code reports a failure in the variable instead of throwing, so it
  // can be returned as a Result.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return common::fail(common::path_error("readlink", "/proc/self/exe", error.value()));
  return path;
}

common::Result<std::filesystem::path> companion_download_dir(const common::EnvLookup& env) {
  // An empty lookup object is treated like an unset variable instead of being called.
  const std::optional<std::string> value = env ? env(std::string(kCompanionDownloadDirVariable)) : std::nullopt;
  // A value of blanks alone counts as unset, and " /srv/dl " is used as "/srv/dl". The folder is
  // not tested here; a missing one shows up when a file in it is looked for.
  if (value && !common::trim_space(*value).empty()) return std::filesystem::path(common::trim_space(*value));
  auto executable = running_executable();
  if (!executable) return common::fail(common::Error::wrap("cannot locate running binary", std::move(executable.error())));
  // A binary at "/opt/app/relay" gives "/opt/app/companion-downloads".
  return executable->parent_path() / "companion-downloads";
}

common::Result<CompanionFile> open_companion(Service& service, std::string_view platform) {
  auto artifact = locate_companion(service.env(), platform);
  if (!artifact) return common::fail(std::move(artifact.error()));
  // Both platforms share one path from here on, and the flag merely picks the wording of the
  // error.
  const bool linux = artifact->platform == kLinuxCompanionPlatform;
  auto opened = open_hashed_download(service, artifact->path,
                                     linux ? "cannot hash running binary" : "cannot hash windows companion binary");
  if (!opened) return common::fail(std::move(opened.error()));
  // Taken from the opened file and not from the earlier check by path, so the published size
  // describes the file that is handed out. It must be read before the file is moved into the
  // result below.
  artifact->size = opened->first.status().st_size;
  artifact->sha256 = std::move(opened->second);
  return CompanionFile{.artifact = std::move(*artifact), .file = std::move(opened->first)};
}

JsonObject companion_platform_entry(Service& service, std::string_view platform) {
  auto companion = open_companion(service, platform);
  // A failure becomes an entry with ok set to false, so a caller can still list the other
  // platform. No artifact exists in this case, hence the platform name as it was requested.
  if (!companion) return {{"error", companion.error().message()}, {"ok", false}, {"platform", platform}};
  const CompanionArtifact& a = companion->artifact;
  // The file was opened just for its size and digest; it is not handed on and goes out of scope
  // when this function returns.
  JsonObject entry{
      {"download_url", a.platform == kWindowsCompanionPlatform ? public_url(kWindowsCompanionPlatform, kWindowsFilename)
                                                               : public_url(kLinuxCompanionPlatform, kLinuxFilename)},
      {"filename", a.filename},
      {"ok", true},
      {"platform", a.platform},
      {"run_command", a.run_command},
      {"sha256", a.sha256},
      {"size_bytes", a.size},
  };
  // Filled by windows_artifact and left empty by linux_artifact, so these keys appear for Windows
  // alone.
  if (!a.windows_runtime_dll.empty()) {
    entry.insert({
        {"download_model",
         "single ZIP includes exe + DLL; PowerShell command handles first install, duplicate (1) download upgrade, "
         "unregister, cleanup, re-register, and start"},
        {"runtime_dll_url", std::string(kPublicRuntimeDLLURL)},
        {"windows_install_command", a.windows_install_command},
        {"zip_download_url", std::string(kPublicCompanionZipURL)},
        {"zip_filename", std::string(kCompanionZipFilename)},
        {"zip_install_marker", kCompanionZipInstallerMarker},
    });
  }
  return entry;
}

// Changes the given object in place. Both body limits come from the node RPC's constant, so the
// limit announced to clients follows the one the node uses. The weight cap and the version are
// literals and have to be edited by hand when they change.
void add_build_markers(JsonObject& object) {
  object.insert({
      {"clean_latest_canonical_only", true},
      {"clean_latest_canonical_only_marker", "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1"},
      // A client-signed transfer may be as large as the node RPC takes.
      {"client_transfer_submit_body_limit_bytes", rpc::kMaxRequestBodyBytes},
      {"client_transfer_submit_large_rawtx_json", true},
      {"client_transfer_submit_large_rawtx_json_marker", "TARVEL_CLIENT_TRANSFER_SUBMIT_LARGE_RAWTX_JSON_BZ=1"},
      {"legacy_noncanonical_path_removed_marker", "TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1"},
      {"legacy_output_hygiene", true},
      {"legacy_output_hygiene_marker", "TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1"},
      {"murok_v3_native_rawtx_weight_cap_bytes", 4000000},
      {"murok_v3_native_rawtx_weight_cap_marker", "TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1"},
      {"murok_v3_native_rawtx_weight_policy_marker", "TARVEL_MEMPOOL_MUROK_V3_RAWTX_WEIGHT_POLICY_CB=1"},
      {"node_rpc_body_limit_bytes", rpc::kMaxRequestBodyBytes},
      {"node_rpc_body_limit_marker", rpc::kRequestBodyLimitMarker},
      {"node_rpc_large_rawtx_json_marker", "TARVEL_NODE_RPC_LARGE_RAWTX_JSON_CA=1"},
      {"pre_v19_import_removed_marker", "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1"},
      {"removed_crypto_trace_purge_marker", "TARVEL_REMOVED_CRYPTO_TRACE_PURGE_CL=1"},
      {"v19_single_transfer_path_marker", "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1"},
      {"version", "buildfix14cr5j-cn-dashboard-balance-qr-autolock-polish-v1"},
  });
}

}  // namespace tarvel::merchant
