#pragma once
// The dashboard's workspace backup: a signed-in user saves the merchant's workspace to a
// password-protected file (workspace_file.h) and loads it again in any browser's session.
//
//   POST /tarveladmin/workspace/export {"password", "label"}
//     mints a new API key of the session's merchant (label: the trimmed request label, else
//     "workspace-export"; no policy, so it serves to load a workspace and nothing else; kept when
//     the file cannot be built), seals it with the merchant's wallet list, and answers 200
//     {"ok", "merchant_id", "merchant_name", "filename", "workspace_export": the file}.
//   POST /tarveladmin/workspace/import {"password", "workspace_export": the file}
//     opens the file, checks that its key is still active and makes it the session's workspace
//     key: 200 {"ok", "merchant_id", "merchant_name", "masked_prefix", "wallet_count" (of the
//     sealed list), "workspace_filename"}. The key's merchant need not be the user's.
//
// Refusals: 401 "dashboard not authorized" without a session, 405 for other methods, 401
// "dashboard session missing", 400 "bad json", 400 with the file's own error texts, 401
// "workspace api key in file is no longer valid", 500 with a store error. Nothing is audited.
//
// Threading: any number of request tasks at once; each costs one key derivation on its task.

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

void handle_dashboard_workspace_export(Service& service, common::http::Exchange& exchange);
void handle_dashboard_workspace_import(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
