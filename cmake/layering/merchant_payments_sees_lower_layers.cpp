// Must compile: a payment workflow sees the layers below it (doc/merchant.md).
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/store.h"
