#pragma once
// How a merchant's first user comes to exist and how users prove who they are: public sign-up of a
// new merchant with its owner, the one-time bootstrap of the first owner of an existing workspace,
// and the password and second-factor check behind the dashboard login.
//
// E-mail addresses of users are unique across all merchants (a sign-in and a password reset find
// the merchant by the address alone): the look-up of an address and the insert of its user run in
// one transaction that takes the write lock first, so two sign-ups with one address, in this
// process or another, leave one user. The password is hashed before
// that transaction, so the store is never held for the hash's cost.
//
// A login costs one password derivation whatever the outcome, also for an address with no user or
// a locked one, so its time does not tell which addresses have an active account.
//
// Threading: any number of request tasks at once.

#include <optional>
#include <string_view>

#include "tarvel/merchant/accounts/registration.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kDefaultMerchantName = "Tarvel Main Merchant";

inline constexpr common::Sentinel kEmailRequiredError{"email required"};
inline constexpr common::Sentinel kEmailAlreadyRegisteredError{"email already registered"};
inline constexpr common::Sentinel kPublicRegistrationDisabledError{"public registration disabled"};
inline constexpr common::Sentinel kInvalidBootstrapPasswordError{"invalid bootstrap password"};
inline constexpr common::Sentinel kBootstrapCompletedError{"bootstrap already completed"};
inline constexpr common::Sentinel kWorkspaceKeyRequiredError{"valid workspace api key required"};
inline constexpr common::Sentinel kInvalidCredentialsError{"invalid credentials"};
inline constexpr common::Sentinel kInvalid2FACodeError{"invalid 2FA code"};

struct OwnerSignup {
  MerchantBootstrap registration{};
  User owner{};
  std::optional<EmailToken> verify_token{};  // none when it could not be issued
};

struct BootstrappedOwner {
  Merchant merchant{};
  User owner{};
};

// The merchant whose user has this address (canonical form), the newest merchant first; nothing
// when no merchant has one.
[[nodiscard]] common::Result<std::optional<Merchant>> merchant_by_login_email(const Service& service,
                                                                             std::string_view email);

// A user to create for a merchant.
struct NewUser {
  std::string_view email;
  std::string_view password;
  std::string_view display_name;
  std::string_view role;
  std::string_view permissions_json;  // a JSON array text, or empty
  bool verified = false;              // the address counts as verified now
};

// Creates the merchant's user with the role and permissions as given: active, no second factor,
// the trimmed display name (the address when blank), created, updated and password-changed now;
// then makes sure the merchant has a policy. Errors: kEmailRequiredError,
// kEmailAlreadyRegisteredError (a user of any merchant has the address), the password's ("password
// must be at least 10 characters"), the store's.
[[nodiscard]] common::Result<User> create_merchant_user(const Service& service, std::string_view merchant_id,
                                                        const NewUser& input);

// Creates the merchant's owner: role "owner", permissions ["*"], active, no second factor, the
// trimmed display name (the address when blank), created, updated and password-changed now, the
// address verified now when `verified`; then makes sure the merchant has a policy. Errors:
// kEmailRequiredError, kEmailAlreadyRegisteredError (a user of any merchant has the address), the
// password's ("password must be at least 10 characters"), the store's.
[[nodiscard]] common::Result<User> create_owner_for_merchant(const Service& service, const Merchant& merchant,
                                                             std::string_view email, std::string_view password,
                                                             std::string_view display_name, bool verified);

// Public sign-up: registers a merchant under the trimmed name (kDefaultMerchantName when blank) with
// its owner (address not verified) together, or nothing at all, then issues a "verify_email" token.
// Errors, in this order: kPublicRegistrationDisabledError, kEmailRequiredError,
// kEmailAlreadyRegisteredError, the password's, the registration's and the store's.
[[nodiscard]] common::Result<OwnerSignup> signup_owner(const Service& service, std::string_view email,
                                                       std::string_view password, std::string_view display_name,
                                                       std::string_view merchant_name);

// The first owner of a workspace, while the store has no user at all: the dashboard password
// (trimmed, compared in constant time with the configured one, which must not be blank) and a
// valid API key of the workspace prove the right to it. The owner's address counts as verified.
// Errors, in this order: kInvalidBootstrapPasswordError, kBootstrapCompletedError (also when
// another bootstrap wins the race), kWorkspaceKeyRequiredError, then create_owner_for_merchant's.
[[nodiscard]] common::Result<BootstrappedOwner> bootstrap_owner(const Service& service,
                                                                std::string_view dashboard_password,
                                                                std::string_view workspace_api_key,
                                                                std::string_view email, std::string_view password,
                                                                std::string_view display_name);

// How a login checks a password against a stored hash and salt (verify_password; tests count it).
using PasswordCheck = bool (*)(std::string_view password, std::string_view hash, std::string_view salt);

// The merchant's user of that address when it is active, the password verifies and, with two
// factors on, the code is valid now. Errors: kInvalidCredentialsError (no such user, a locked one,
// a wrong password), kInvalid2FACodeError, the store's.
[[nodiscard]] common::Result<User> authenticate_user_login(const Service& service, const Merchant& merchant,
                                                           std::string_view email, std::string_view password,
                                                           std::string_view code,
                                                           PasswordCheck check = verify_password);

}  // namespace tarvel::merchant
