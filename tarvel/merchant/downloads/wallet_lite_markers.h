#pragma once
// Fixed marker texts that the wallet-lite contracts and the public companion downloads both carry:
// content of the answers that the page and companions look for, not switches.

#include <string_view>

namespace tarvel::merchant {

inline constexpr std::string_view kWalletOnboardingMarker = "TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1";
inline constexpr std::string_view kCompanionDownloadPortalMarker = "TARVEL_CR5T19_COMPANION_DOWNLOAD_PORTAL=1";
inline constexpr std::string_view kNoSeedCustodyMarker = "TARVEL_CR5T19_DASHBOARD_NO_SEED_CUSTODY=1";
inline constexpr std::string_view kWindowsDeployFixMarker = "TARVEL_CR5T19B_WINDOWS_COMPANION_DEPLOY_FIX=1";
inline constexpr std::string_view kCompanionZipInstallerMarker = "TARVEL_CR5T19G_COMPANION_ZIP_INSTALLER=1";

}  // namespace tarvel::merchant
