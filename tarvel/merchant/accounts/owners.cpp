/*
 * Creates users and checks their logins. Each creation path first looks the address up, then
 * hashes the password, and only then opens a transaction in which insert_user repeats the look-up
 * and writes the user. The first look-up spares the cost of a hash for a taken address; the second
 * one decides. Sign-up also registers the merchant inside that transaction, and bootstrap counts
 * the users again there.
 */
#include "tarvel/merchant/accounts/owners.h"

#include "common/strings.h"
#include "primitives/constant_time.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

// What a login checks when there is no active user: a derivation that cannot match, so the refusal
// costs what a wrong password costs.
constexpr std::string_view kUnmatchableHash = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kDummySalt = "00000000000000000000000000000000";

// A user ready to insert: its record (the merchant id still to be set) and its password hash.
struct UserDraft {
  User user;
  PasswordHash password;
};

// The canonical address, refused when blank or already a user's anywhere (a first look, outside
// any transaction, so a taken address costs no password hash).
common::Result<std::string> available_email(const Service& service, std::string_view email) {
  // The look-up and the later insert both use this canonical form, so spellings that normalise
  // alike count as one address.
  std::string canonical = normalize_email(email);
  if (canonical.empty()) return common::fail(kEmailRequiredError);
  auto taken = merchant_by_login_email(service, canonical);
  if (!taken) return common::fail(taken.error());
  if (*taken) return common::fail(kEmailAlreadyRegisteredError);
  return canonical;
}

// Hashing comes first, so a refused password returns before a record is built. The merchant id
// stays unset because a sign-up has no merchant yet.
common::Result<UserDraft> draft_user(const Service& service, std::string canonical_email, const NewUser& input) {
  auto hash = derive_password_hash(input.password, "");
  if (!hash) return common::fail(hash.error());
  // Read once, so the created, updated and password-changed times of a new user are equal.
  const common::Time now = service.now();
  const std::string_view name = common::trim_space(input.display_name);
  UserDraft draft{.user = User{.id = new_id("usr"), .email = canonical_email,
                                .display_name = name.empty() ? canonical_email : std::string(name),
                                .role = std::string(input.role), .permissions_json = std::string(input.permissions_json),
                                .state = "active", .email_verified_at = input.verified ? now : common::Time(),
                                .password_changed_at = now, .created_at = now, .updated_at = now},
                   .password = std::move(*hash)};
  return draft;
}

// The result holds views of the arguments, so it must be used while they live.
NewUser owner_input(std::string_view email, std::string_view password, std::string_view display_name, bool verified) {
  return NewUser{.email = email, .password = password, .display_name = display_name, .role = "owner",
                 .permissions_json = R"(["*"])", .verified = verified};
}

// Inserts the user unless its address was taken meanwhile, and makes sure its merchant has a
// policy. REQUIRES: inside a transaction that holds the write lock since before the look-up.
common::Status insert_user(const Service& service, Db db, const UserDraft& draft) {
  // The address may have been taken since available_email looked, as the password hash ran in
  // between.
  auto taken = merchant_with_user_email(db, draft.user.email);
  if (!taken) return common::fail(taken.error());
  if (*taken) return common::fail(kEmailAlreadyRegisteredError);
  const PasswordHash& password = draft.password;
  if (auto created = create_user(db, password.hash_hex, password.salt_hex, "", draft.user); !created) {
    return created;
  }
  auto policy = get_or_create_policy(service, draft.user.merchant_id);
  if (!policy) return common::fail(policy.error());
  return {};
}

}  // namespace

// Does not normalise the address itself; the caller passes the canonical form.
common::Result<std::optional<Merchant>> merchant_by_login_email(const Service& service, std::string_view email) {
  return merchant_with_user_email(service.store(), email);
}

// Two calls with one address can both pass available_email and both hash. The one that enters the
// transaction second then finds the other's user in insert_user and gets
// kEmailAlreadyRegisteredError.
common::Result<User> create_merchant_user(const Service& service, std::string_view merchant_id,
                                          const NewUser& input) {
  auto canonical = available_email(service, input.email);
  if (!canonical) return common::fail(canonical.error());
  auto draft = draft_user(service, std::move(*canonical), input);
  if (!draft) return common::fail(draft.error());
  // Must be set before the insert, which uses it for both the user's row and the policy.
  draft->user.merchant_id = merchant_id;
  auto inserted = Db(service.store()).atomically([&](Db db) { return insert_user(service, db, *draft); });
  if (!inserted) return common::fail(inserted.error());
  return std::move(draft->user);
}

common::Result<User> create_owner_for_merchant(const Service& service, const Merchant& merchant,
                                               std::string_view email, std::string_view password,
                                               std::string_view display_name, bool verified) {
  return create_merchant_user(service, merchant.id, owner_input(email, password, display_name, verified));
}

common::Result<OwnerSignup> signup_owner(const Service& service, std::string_view email, std::string_view password,
                                         std::string_view display_name, std::string_view merchant_name) {
  // Checked before the address, so a closed registration gives the same answer for a known and an
  // unknown one.
  if (!service.config().public_registration) return common::fail(kPublicRegistrationDisabledError);
  auto canonical = available_email(service, email);
  if (!canonical) return common::fail(canonical.error());
  auto draft = draft_user(service, std::move(*canonical), owner_input(email, password, display_name, false));
  if (!draft) return common::fail(draft.error());
  if (common::trim_space(merchant_name).empty()) merchant_name = kDefaultMerchantName;

  // Declared outside because the transaction returns only a status; it holds a value whenever the
  // transaction succeeded.
  std::optional<MerchantBootstrap> registration;
  auto stored = Db(service.store()).atomically([&](Db db) -> common::Status {
    // Registered in the same transaction as the owner, so an address found taken in insert_user
    // leaves no merchant without an owner.
    auto registered = register_merchant(service, merchant_name);
    if (!registered) return common::fail(registered.error());
    registration = std::move(*registered);
    draft->user.merchant_id = registration->merchant.id;
    return insert_user(service, db, *draft);
  });
  if (!stored) return common::fail(stored.error());

  OwnerSignup signup{.registration = std::move(*registration), .owner = std::move(draft->user)};
  // The account is already stored at this point, so a token that cannot be issued leaves
  // verify_token empty and the sign-up still succeeds.
  if (auto token = issue_email_token(service, signup.owner, kVerifyEmailToken)) signup.verify_token = std::move(*token);
  return signup;
}

common::Result<BootstrappedOwner> bootstrap_owner(const Service& service, std::string_view dashboard_password,
                                                  std::string_view workspace_api_key, std::string_view email,
                                                  std::string_view password, std::string_view display_name) {
  const common::SecretBytes& configured = service.config().dashboard_password;
  // A view into the configuration's own bytes, so the password is not copied. Both sides are
  // trimmed, so a trailing newline in either does not matter.
  const std::string_view expected =
      common::trim_space(std::string_view(reinterpret_cast<const char*>(configured.data()), configured.size()));
  const std::string_view given = common::trim_space(dashboard_password);
  // The test for a blank setting is needed: without it an empty configured password would equal an
  // empty given one.
  if (expected.empty() || !primitives::ct::equal(common::as_bytes(given), common::as_bytes(expected))) {
    return common::fail(kInvalidBootstrapPasswordError);
  }
  // An early refusal that saves the hash; the count inside the transaction is the one that
  // decides.
  auto users = user_count(service.store());
  if (!users) return common::fail(users.error());
  if (*users > 0) return common::fail(kBootstrapCompletedError);
  // The outer result carries a store error, the inner optional tells whether the key is valid.
  auto holder = authenticate_api_key(service.store(), common::trim_space(workspace_api_key));
  if (!holder) return common::fail(holder.error());
  if (!*holder) return common::fail(kWorkspaceKeyRequiredError);

  auto canonical = available_email(service, email);
  if (!canonical) return common::fail(canonical.error());
  auto draft = draft_user(service, std::move(*canonical), owner_input(email, password, display_name, true));
  if (!draft) return common::fail(draft.error());
  // The workspace is the one the API key belongs to; the caller cannot name another.
  draft->user.merchant_id = (*holder)->merchant.id;
  auto stored = Db(service.store()).atomically([&](Db db) -> common::Status {
    // Another bootstrap may have finished while the password was hashed.
    auto count = user_count(db);
    if (!count) return common::fail(count.error());
    // insert_user alone would not catch this, since a second owner with a different address passes
    // its look-up.
    if (*count > 0) return common::fail(kBootstrapCompletedError);
    return insert_user(service, db, *draft);
  });
  if (!stored) return common::fail(stored.error());
  return BootstrappedOwner{.merchant = std::move((*holder)->merchant), .owner = std::move(draft->user)};
}

common::Result<User> authenticate_user_login(const Service& service, const Merchant& merchant, std::string_view email,
                                             std::string_view password, std::string_view code, PasswordCheck check) {
  auto stored = get_user_by_email(service.store(), merchant.id, email);
  if (!stored) return common::fail(stored.error());
  const bool active = *stored && (*stored)->user.state == "active";
  // Both arms call check once. Returning early for a missing or locked user would answer sooner
  // than a wrong password does.
  const bool password_matches = active ? check(password, (*stored)->password_hash, (*stored)->password_salt)
                                       : check(password, kUnmatchableHash, kDummySalt);
  // Testing active as well means the result of the dummy check can never admit anyone, and it
  // guarantees that the record read below exists.
  if (!active || !password_matches) return common::fail(kInvalidCredentialsError);
  // Comes after the password, so only a caller who knows the password learns that the code was
  // wrong.
  if ((*stored)->user.twofa_enabled && !validate_totp((*stored)->twofa_secret.view(), code, service.now())) {
    return common::fail(kInvalid2FACodeError);
  }
  return std::move((*stored)->user);
}

}  // namespace tarvel::merchant
