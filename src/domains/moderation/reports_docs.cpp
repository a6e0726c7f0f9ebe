// What the report routes' descriptions add to what their types say.
#include "domains/moderation/reports_routes.hpp"
#include "openapi/describe.hpp"

namespace davrel::moderation::reports {

using openapi::describe;
using openapi::param;

// The 400 stands for a report that the rule check refuses before anything is stored.
web::Operation create_report_doc() {
  return describe("Submit a report", {{201, "Report created"}, {400, "Invalid input"}});
}

web::Operation my_reports_doc() { return describe("Get my submitted reports", {{200, "User's reports"}}); }

web::Operation my_moderation_doc() {
  return describe("Get moderation actions taken against me", {{200, "Actions against user"}});
}

// The page, per_page and status parameters are not repeated here, since the handler's query type
// already carries them.
web::Operation admin_list_reports_doc() {
  return describe("List all reports (admin, paginated, filterable)",
                  {{200, "Report list"}, {403, "Not a platform admin"}});
}

web::Operation vantle_list_reports_doc() {
  return describe("List reports for a vantle (requires MODERATE_MESSAGES)",
                  {{200, "Vantle reports"}, {403, "Insufficient permissions"}}, {param("slug", "Vantle slug")});
}

// The 404 comes from a lookup made before the action is stored. Success is 201 because the action
// is a new record.
web::Operation admin_take_action_doc() {
  return describe("Take action on a report (admin)",
                  {{201, "Action taken"}, {403, "Not a platform admin"}, {404, "Report not found"}},
                  {param("id", "Report ID")});
}

// The action type is tested after the permission but before the report lookup, so a type closed to
// moderators answers 400 even when the report id is unknown.
web::Operation vantle_take_action_doc() {
  return describe("Take action on a vantle report (requires MODERATE_MESSAGES, limited actions)",
                  {{201, "Action taken"},
                   {400, "Invalid action type for vantle mods"},
                   {403, "Insufficient permissions"},
                   {404, "Report not found"}},
                  {param("slug", "Vantle slug"), param("id", "Report ID")});
}

}  // namespace davrel::moderation::reports
