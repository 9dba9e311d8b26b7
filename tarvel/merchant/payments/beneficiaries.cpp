/*
 * Stores allow-list entries, lists them and tells whether an address may be paid. The merchant
 * policy's delay decides whether an entry starts "pending" or "active". Listing moves ripe entries
 * on; the allow-list check reads the stored state as it stands and activates nothing.
 */
#include "tarvel/merchant/payments/beneficiaries.h"

#include <limits>

#include "common/strings.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/beneficiaries.h"

namespace tarvel::merchant {
namespace {

// `now` plus `delay` seconds, saturating rather than overflowing for a delay beyond any calendar.
common::Time activation_time(common::Time now, std::int64_t delay) {
  std::int64_t seconds = 0;
  // The builtin stores a wrapped sum and returns true on overflow, so the sum is replaced: now
  // 1000 plus a delay of INT64_MAX becomes INT64_MAX. Clamping upwards suffices because the caller
  // passes delays of 1 or more.
  if (__builtin_add_overflow(now.unix_seconds(), delay, &seconds)) seconds = std::numeric_limits<std::int64_t>::max();
  return common::Time::from_unix(seconds);
}

}  // namespace

common::Result<Beneficiary> add_beneficiary(const Service& service, std::string_view merchant_id,
                                            std::string_view user_id, const BeneficiaryInput& input) {
  const std::string_view address = common::trim_space(input.address);
  if (address.empty()) return common::fail("address required");
  auto policy = get_or_create_policy(service, merchant_id);
  if (!policy) return common::fail(policy.error());
  // Read once, so that activation_at lies exactly the delay after created_at.
  const common::Time now = service.now();
  // Zero and negative delays both mean active at once.
  const std::int64_t delay = policy->beneficiary_activation_delay_sec;
  Beneficiary beneficiary{.id = new_id("ben"),
                          .merchant_id = std::string(merchant_id),
                          .address = std::string(address),
                          .label = std::string(common::trim_space(input.label)),
                          .note = std::string(common::trim_space(input.note)),
                          .state = delay >= 1 ? "pending" : "active",
                          .activation_at = delay >= 1 ? activation_time(now, delay) : common::Time(),
                          .created_by = std::string(user_id),
                          .created_at = now,
                          .updated_at = now};
  if (auto stored = create_beneficiary(service.store(), beneficiary); !stored) return common::fail(stored.error());
  return beneficiary;
}

common::Result<std::vector<Beneficiary>> read_beneficiaries(Store& store, std::string_view merchant_id) {
  // A failed activation leaves the entries pending until the next read; the list is still shown.
  (void)activate_ready_beneficiaries(store, merchant_id, store.clock().now());
  return list_beneficiaries(store, merchant_id);
}

bool recipient_allowlisted(Store& store, std::string_view merchant_id, std::string_view address) {
  auto beneficiary = get_beneficiary_by_address(store, merchant_id, common::trim_space(address));
  // Tested in this order because each step guards the next: the lookup succeeded, it found an
  // entry, the entry is active.
  return beneficiary && *beneficiary && (*beneficiary)->state == "active";
}

}  // namespace tarvel::merchant
