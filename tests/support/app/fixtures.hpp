#pragma once
// The rows a route suite starts from, written straight into the suite's
// database with bound parameters: users, vantles, members, roles given to
// members, file vantles. A suite's fixture derives from `RouteFixture` and
// says where its harness is:
//
//   class BadgesTest : public test::RouteFixture {
//     AppHarness& h() override { return *harness_; }
//   };
//   auto ann = user("ann");
//   auto v = vantle(ann);                 // public, ann a member
//   grant(v.id, user("bob"), perms::ADMINISTRATOR);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/app/harness.hpp"
#include "support/app/route_test.hpp"

namespace davrel::test {

class RouteFixture : public RouteTest {
 protected:
  struct Vantle {
    std::string id;
    std::string slug;
  };

  // A vantle row beside its owner.
  struct VantleRow {
    std::string slug;  // empty: a unique one
    std::string name = "V";
    bool is_public = true;
    bool owner_joins = true;   // the owner is a member
    bool claims_name = false;  // the slug's entry in the namespace users and vantles share
    std::optional<std::string> icon_url;
    std::vector<TestUser> members;  // beside the owner
  };

  virtual AppHarness& h() = 0;

  // `prefix` with a number no other call in this process gets.
  static std::string unique(const std::string& prefix);

  // A user whose name is unique within the suite's database.
  TestUser user(const std::string& prefix, bool platform_admin = false);
  // A vantle owned by `owner`: public, with a unique slug and the owner a
  // member unless `row` says otherwise.
  Vantle vantle(const TestUser& owner, const VantleRow& row);
  Vantle vantle(const TestUser& owner);
  void add_member(const std::string& vantle_id, const TestUser& u, std::int64_t storage_contributed = 0);
  void add_member(const Vantle& v, const TestUser& u, std::int64_t storage_contributed = 0) {
    add_member(v.id, u, storage_contributed);
  }
  // A role with this mask and position in the vantle; answers its id.
  std::string role_row(const std::string& vantle_id, std::int64_t mask, int position = 0, const std::string& name = "r");
  std::string role_row(const Vantle& v, std::int64_t mask, int position = 0, const std::string& name = "r") {
    return role_row(v.id, mask, position, name);
  }
  // A role with this mask and position in the vantle, given to the user;
  // answers the role's id.
  std::string grant(const std::string& vantle_id, const TestUser& u, std::int64_t mask, int position = 0);
  std::string grant(const Vantle& v, const TestUser& u, std::int64_t mask, int position = 0) {
    return grant(v.id, u, mask, position);
  }
  // A file vantle in the vantle; answers its id.
  std::string file_vantle(const std::string& vantle_id, const std::string& name = "files");
  std::string file_vantle(const Vantle& v, const std::string& name = "files") { return file_vantle(v.id, name); }
};

}  // namespace davrel::test
