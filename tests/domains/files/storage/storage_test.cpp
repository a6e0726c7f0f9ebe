// Storage statistics and contributions through HTTP: the figures, the
// supporting label, the personal-storage quota and the grace periods that
// contributions open and resolve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <vector>

#include "domains/files/fixture.hpp"
#include "domains/files/stats.hpp"
#include "domains/files/storage_routes.hpp"

namespace davrel::test {

// Tests the storage figures and contributions over HTTP, and the label formatter by calling it
// directly. A contribution answers with the figures as they stand after it, so most checks read
// the answer itself. Subscriptions, packs and the used counter are written straight into the
// database to set the scene. The fixture calls registrar() when it builds the harness, and this
// definition makes it serve the storage module.
std::function<void(const app::Groups&)> FilesTest::registrar() {
  return [](const app::Groups& g) { storage::register_routes(g); };
}

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// Shifted as a 64-bit value; a plain 1 << 40 would go past a 32-bit int.
constexpr std::int64_t kTiB = std::int64_t{1} << 40;

class StorageRoutes : public FilesTest {
 protected:
  http::Response stats(const Vantle& v, const TestUser& u) {
    return h().call("GET", "/api/v1/vantles/" + v.slug + "/storage", h().bearer(u));
  }
  // The amount goes into the JSON as it stands, and the overload below turns a number into text
  // for it.
  http::Response contribute(const Vantle& v, const TestUser& u, const std::string& amount) {
    return h().call_json("PATCH", "/api/v1/vantles/" + v.slug + "/storage/contribute",
                         R"({"amount_bytes":)" + amount + "}", h().bearer(u));
  }
  http::Response contribute(const Vantle& v, const TestUser& u, std::int64_t amount) {
    return contribute(v, u, std::to_string(amount));
  }
  boost::json::object json(const http::Response& r) { return boost::json::parse(r.body).as_object(); }
  // Counts unresolved periods alone, so it can tell a resolved period from one that is still open.
  std::int64_t open_periods(const Vantle& v) {
    return std::stoll(
        scalar("SELECT COUNT(*) FROM storage_grace_periods WHERE resolved = false AND vantle_id = '" + v.id + "'"));
  }
  void add_pack(const TestUser& u, const std::string& pack, bool active = true) {
    h().db().exec("INSERT INTO storage_addons (id, user_id, pack, active) VALUES (gen_random_uuid(), '" +
                  u.id.to_string() + "', '" + pack + "', " + (active ? "true" : "false") + ")");
  }
};


TEST(StorageLabel, FigureAndUnitFollowTheByteCount) {
  // The unit is chosen from the byte count before rounding, so one byte short of a GiB shows as
  // 1024.0MB and not 1.0GB. The two exact halves round to the even digit: 1.25 gives 1.2 and 1.75
  // gives 1.8. The largest 64-bit count is just under 2^63, and 2^63 / 2^40 = 8388608.
  struct Case {
    std::int64_t bytes;
    const char* tail;
  } cases[] = {
      {1073741824, "1.0GB"},   {524288, "0.5MB"},       {1, "0.0MB"},
      {kTiB, "1.0TB"},         {1342177280, "1.2GB"},   {1879048192, "1.8GB"},
      {1073741823, "1024.0MB"}, {kTiB - 1, "1024.0GB"}, {std::numeric_limits<std::int64_t>::max(), "8388608.0TB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files::stats::format_storage_label(c.bytes), std::string("You're supporting this vantle with ") + c.tail)
        << c.bytes;
  // Zero gets a sentence of its own instead of "0.0MB", which is what a single byte shows.
  EXPECT_EQ(files::stats::format_storage_label(0), "You haven't contributed storage to this vantle yet");
}

TEST_F(StorageRoutes, StatisticsShowThePoolAndTheCallersShare) {
  auto owner = user("st");
  auto member = user("st-m");
  auto stranger = user("st-x");
  auto v = vantle(owner);
  add_member(v, member, 0);
  set_contribution(v, owner, 300);
  set_used(v, 120);

  auto r = stats(v, member);
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, field order included: 300 - 120 = 180 available. The pool counts
  // the owner's share, while the contribution and the label are those of the member who asks.
  EXPECT_EQ(r.body, R"({"pool_total":300,"pool_used":120,"pool_available":180,"your_contribution":0,)"
                    R"("supporting_label":"You haven't contributed storage to this vantle yet","grace_period":null})");
  // 300 bytes are far less than a tenth of a MB, but they are a contribution, so the supporting
  // sentence is used.
  EXPECT_EQ(json(stats(v, owner)).at("supporting_label").as_string(), "You're supporting this vantle with 0.0MB");

  set_used(v, 500);  // over the pool: nothing available, never negative
  EXPECT_EQ(json(stats(v, owner)).at("pool_available").as_int64(), 0);

  r = stats(v, stranger);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Not a member of this vantle"));
  r = stats(Vantle{v.id, "no-such-slug"}, owner);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("Vantle not found"));
}

TEST_F(StorageRoutes, ContributionsStayWithinPersonalStorage) {
  auto free_user = user("free");
  auto v = vantle(free_user);
  auto w = vantle(free_user);

  auto r = contribute(v, free_user, kGiB);  // exactly the free tier
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("your_contribution").as_int64(), kGiB);
  EXPECT_EQ(json(r).at("pool_total").as_int64(), kGiB);
  EXPECT_EQ(json(r).at("supporting_label").as_string(), "You're supporting this vantle with 1.0GB");

  // The limit covers a user's contributions to all their vantles: 1 GiB in v plus 1 byte in w is
  // 1073741825. "Available" is the whole personal storage, not what is left of it.
  r = contribute(w, free_user, 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("Insufficient personal storage. Available: 1073741824 bytes, Would use: 1073741825 bytes"));
  // Far past 64 bits: refused, never wrapped round into a small figure.
  r = contribute(w, free_user, std::numeric_limits<std::int64_t>::max());
  // 9223372036854775807 + 1073741824 no longer fits a signed 64-bit integer, so the exact sum in
  // the message shows that it was not added up in one.
  EXPECT_EQ(r.body, error_body("Insufficient personal storage. Available: 1073741824 bytes, "
                               "Would use: 9223372037928517631 bytes"));
  // The new amount replaces the old one in the sum. Were both counted, this would come to 2 GiB
  // and be refused.
  EXPECT_EQ(contribute(v, free_user, kGiB).status, 200);  // the same value again

  r = contribute(v, free_user, -1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("Amount must be non-negative"));
  auto stranger = user("free-x");
  EXPECT_EQ(contribute(v, stranger, -1).status, 403);  // the amount is looked at after membership
  EXPECT_EQ(contribute(Vantle{v.id, "no-such-slug"}, stranger, -1).status, 404);
  // A body without amount_bytes has the wrong shape and gets 422, unlike the 400 for a negative
  // amount.
  r = h().call_json("PATCH", "/api/v1/vantles/" + v.slug + "/storage/contribute", "{}", h().bearer(free_user));
  EXPECT_EQ(r.status, 422);

  // A lower tier later: even lowering is refused while the total is over.
  auto pro = user("pro");
  h().db().exec("UPDATE users SET subscription = 'pro' WHERE id = '" + pro.id.to_string() + "'");
  auto p1 = vantle(pro);
  auto p2 = vantle(pro);
  ASSERT_EQ(contribute(p1, pro, 6 * kGiB).status, 200);
  ASSERT_EQ(contribute(p2, pro, 4 * kGiB).status, 200);
  h().db().exec("UPDATE users SET subscription = 'free' WHERE id = '" + pro.id.to_string() + "'");
  // Lowering 6 GiB to 5 still leaves 5 + 4 = 9 GiB, or 9663676416 bytes, against the 1 GiB of the
  // free tier.
  r = contribute(p1, pro, 5 * kGiB);
  EXPECT_EQ(r.body, error_body("Insufficient personal storage. Available: 1073741824 bytes, Would use: 9663676416 bytes"));
}

TEST_F(StorageRoutes, TiersAndActivePacksMakePersonalStorage) {
  auto u = user("max");
  h().db().exec("UPDATE users SET subscription = 'max' WHERE id = '" + u.id.to_string() + "'");
  add_pack(u, "archive");
  add_pack(u, "vault");
  add_pack(u, "expansion", false);  // inactive: adds nothing
  auto v = vantle(u);
  // The tier and the two active packs add up to 20 + 1024 + 100 = 1144 GiB. Accepting exactly this
  // and refusing one byte more pins the sum, and shows that the inactive pack is left out.
  const std::int64_t personal = 20 * kGiB + kTiB + 100 * kGiB;
  EXPECT_EQ(contribute(v, u, personal).status, 200);
  auto r = contribute(v, u, personal + 1);
  EXPECT_EQ(r.body, error_body("Insufficient personal storage. Available: " + std::to_string(personal) +
                               " bytes, Would use: " + std::to_string(personal + 1) + " bytes"));
  add_pack(u, "vault");  // every active row counts
  // A second row of the same pack counts again, which raises the limit by another 100 GiB.
  EXPECT_EQ(contribute(v, u, personal + 100 * kGiB).status, 200);
}

TEST_F(StorageRoutes, LoweringAContributionOpensAGracePeriodAndRaisingItResolvesIt) {
  auto owner = user("gp");
  auto v = vantle(owner);
  ASSERT_EQ(contribute(v, owner, 1000).status, 200);
  set_used(v, 800);

  // Taking the contribution away is allowed although 800 bytes are in use. It opens a grace period
  // for what no longer fits: 800 - 0 = 800.
  auto r = contribute(v, owner, 0);
  ASSERT_EQ(r.status, 200) << r.body;
  auto period = json(r).at("grace_period");
  ASSERT_TRUE(period.is_object()) << r.body;
  EXPECT_EQ(period.at("overage_bytes").as_int64(), 800);
  // The length is worked out in the database from the stored times, so the test does not depend on
  // the clock.
  EXPECT_EQ(scalar("SELECT expires_at - started_at FROM storage_grace_periods WHERE vantle_id = '" + v.id + "'"),
            "90 days");
  EXPECT_EQ(json(r).at("pool_available").as_int64(), 0);

  // Still over: the open period keeps its overage, none is added.
  r = contribute(v, owner, 100);
  // The shortfall is now 800 - 100 = 700, but the period keeps the figure it was opened with.
  EXPECT_EQ(json(r).at("grace_period").at("overage_bytes").as_int64(), 800);
  EXPECT_EQ(open_periods(v), 1);

  // Fits again (exactly): resolved.
  r = contribute(v, owner, 800);
  // 800 used against a pool of 800 is no overage, so equality is enough to resolve the period.
  EXPECT_TRUE(json(r).at("grace_period").is_null()) << r.body;
  EXPECT_EQ(open_periods(v), 0);
}

TEST_F(StorageRoutes, ConcurrentContributionsOfOneUserCannotBothPass) {
  // The four contributions go to four vantles, so they change different member rows and guarding
  // one vantle would not keep them apart. The check has to hold for the user as a whole.
  auto u = user("both");
  std::vector<Vantle> vs;
  for (int i = 0; i < 4; ++i) vs.push_back(vantle(u));
  std::vector<std::future<int>> runs;
  for (const auto& v : vs)
    runs.push_back(std::async(std::launch::async, [&, v] { return contribute(v, u, kGiB / 2 + 1).status; }));
  int ok = 0;
  for (auto& f : runs) ok += f.get() == 200;
  // Each asks for half a GiB and one byte. One fits in the free tier, but two would need 2^30 + 2
  // bytes, so a second success means that two requests read the same old total.
  EXPECT_EQ(ok, 1);
  // The stored sum is checked as well, in case a refused request left its amount behind.
  EXPECT_LE(std::stoll(scalar("SELECT SUM(storage_contributed) FROM vantle_members WHERE user_id = '" +
                              u.id.to_string() + "'")),
            kGiB);
}

}  // namespace
}  // namespace davrel::test
