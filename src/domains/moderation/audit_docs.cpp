// What the audit-log routes' descriptions add to what their types say.
#include "domains/moderation/audit_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::moderation::audit_log {

using openapi::describe;
using openapi::param;

web::Operation admin_audit_log_doc() {
  return describe("Query the platform audit log (admin)", {{200, "Audit log entries"}, {403, "Not a platform admin"}});
}

web::Operation vantle_audit_log_doc() {
  return describe("Query audit log for a vantle (requires MODERATE_MESSAGES)",
                  {{200, "Vantle audit log"}, {403, "Insufficient permissions"}}, {param("slug", "Vantle slug")});
}

}  // namespace davrel::moderation::audit_log
