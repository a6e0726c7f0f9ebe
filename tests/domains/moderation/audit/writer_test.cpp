// The audit-log writer: absent values are SQL NULL, metadata keeps JSON
// nulls inside it, and a refused row comes back as the database's error.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domains/moderation/audit.hpp"
#include "pg/typed.hpp"
#include "support/app/harness.hpp"

namespace davrel {
namespace {

using test::AppHarness;

TEST(AuditLog, RowsKeepNullsApart) {
  AppHarness h([](const app::Groups&) {});
  auto admin = h.create_user("warden", true);
  auto& db = h.state().db;

  const Uuid target = Uuid::random_v4();
  auto plain = h.run(audit::log_action(db, admin.id, "platform_unban_user", audit::target::kUser, target,
                                       std::nullopt, std::nullopt));
  ASSERT_TRUE(plain) << plain.error().message;
  auto with_meta = h.run(audit::log_action(db, admin.id, "platform_ban_user", audit::target::kUser, target,
                                           std::nullopt, boost::json::value{{"reason", nullptr}}));
  ASSERT_TRUE(with_meta) << with_meta.error().message;

  auto rows = h.run(db.query(
      "SELECT action_type, metadata IS NULL, metadata::text, vantle_id IS NULL, actor_id = $1 "
      "FROM audit_log WHERE target_id = $2 ORDER BY action_type",
      admin.id, target));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  auto ban = (*rows)[0].as<std::string, bool, std::optional<std::string>, bool, bool>();
  ASSERT_TRUE(ban);
  EXPECT_EQ(std::get<0>(*ban), "platform_ban_user");
  EXPECT_FALSE(std::get<1>(*ban));
  EXPECT_EQ(std::get<2>(*ban), R"({"reason": null})");
  EXPECT_TRUE(std::get<3>(*ban));
  EXPECT_TRUE(std::get<4>(*ban));
  auto unban = (*rows)[1].as<std::string, bool, std::optional<std::string>, bool, bool>();
  ASSERT_TRUE(unban);
  EXPECT_TRUE(std::get<1>(*unban)) << "an absent metadata is SQL NULL, not JSON null";

  // A target word outside the table's list is the database's refusal,
  // handed back for the caller to drop.
  auto refused = h.run(audit::log_action(db, admin.id, "x", "message_board", target, std::nullopt, std::nullopt));
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace davrel
