#pragma once
// The audit log: one row per moderation or platform-administration act.
// This is the table's only writer. Writing is best effort: the acts call it
// after their own statements succeeded and drop its result, so a failed
// write never changes their answer.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "domains/ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"

namespace davrel::audit {

// The `target_type` words the table accepts (a CHECK constraint).
namespace target {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kVantle = "vantle";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kAutomodRule = "automod_rule";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kAppeal = "appeal";
}  // namespace target

// The `action_type` words, one per writer.
namespace action {
inline constexpr std::string_view kAdminReportAction = "admin_report_action";
inline constexpr std::string_view kVantleReportAction = "vantle_report_action";
inline constexpr std::string_view kAdminReviewAppeal = "admin_review_appeal";
inline constexpr std::string_view kAdminCreateAutomodRule = "admin_create_automod_rule";
inline constexpr std::string_view kAdminUpdateAutomodRule = "admin_update_automod_rule";
inline constexpr std::string_view kAdminDeleteAutomodRule = "admin_delete_automod_rule";
inline constexpr std::string_view kVantleCreateAutomodRule = "vantle_create_automod_rule";
inline constexpr std::string_view kVantleDeleteAutomodRule = "vantle_delete_automod_rule";
// The platform console's acts.
inline constexpr std::string_view kPlatformBanUser = "platform_ban_user";
inline constexpr std::string_view kPlatformUnbanUser = "platform_unban_user";
inline constexpr std::string_view kAdminUpdateUser = "admin_update_user";
inline constexpr std::string_view kAdminForceDeleteVantle = "admin_force_delete_vantle";
inline constexpr std::string_view kAdminCreateChangelog = "admin_create_changelog";
}  // namespace action

// Appends one row; absent arguments are SQL NULL (an absent `metadata` is
// NULL, not the JSON value null). One autocommitted statement, no retry;
// the database error comes back unchanged.
boost::asio::awaitable<Result<void, pg::Error>> log_action(pg::Pool db, std::optional<UserId> actor_id,
                                                           std::string_view action_type, std::string_view target_type,
                                                           std::optional<Uuid> target_id,
                                                           std::optional<VantleId> vantle_id,
                                                           std::optional<boost::json::value> metadata);

// log_action for the acts themselves: the act already stands, so a failed
// write only leaves an error line ("Audit write failed: …" with the action
// type and the cause) and never reaches the caller's answer.
boost::asio::awaitable<void> record(pg::Pool db, std::optional<UserId> actor_id, std::string_view action_type,
                                    std::string_view target_type, std::optional<Uuid> target_id,
                                    std::optional<VantleId> vantle_id, std::optional<boost::json::value> metadata);

}  // namespace davrel::audit
