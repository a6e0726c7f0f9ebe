// Rows decoded into described records: names and order must match the
// record, NULLs only where the field is optional.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/describe.hpp>

#include "pg/pool.hpp"
#include "pg/set_list.hpp"
#include "pg/typed.hpp"
#include "support/test_db.hpp"

namespace davrel::pg {
namespace {

using davrel::test::block_on;

// Field order and names both matter: a statement decoded into this must return four columns,
// user_id first and contributed last, under these names. Only avatar_url is optional, so a NULL in
// another column is a decode error.
struct Member {
  Uuid user_id;
  std::string username;
  std::optional<std::string> avatar_url;
  std::int64_t contributed = 0;
};
BOOST_DESCRIBE_STRUCT(Member, (), (user_id, username, avatar_url, contributed))

// A reply record and what a statement reads beside it.
struct MemberRow : Member {
  bool active = false;
};
// The base goes in the second argument and only the record's own field in the third. A row for
// this record therefore has five columns: 0 to 3 from the base, then active as column 4.
BOOST_DESCRIBE_STRUCT(MemberRow, (Member), (active))

class TypedRows : public ::testing::Test {
 protected:
  TypedRows() : db_(false) {
    auto p = Pool::create(io_.get_executor(), db_.url());
    EXPECT_TRUE(p);
    pool_.emplace(std::move(*p));
  }
  // Declaration order matters, since members are destroyed in reverse: the pool goes first, while
  // the database it connects to and the io_context whose executor it was given still exist.
  boost::asio::io_context io_;
  test::TestDatabase db_;
  std::optional<Pool> pool_;
};

TEST_F(TypedRows, DecodeIntoRecords) {
  // A fresh random id is sent as $1 and must come back unchanged, so this covers both binding and
  // decoding of a Uuid.
  const Uuid id = Uuid::random_v4();
  auto one = block_on(io_, fetch_one<Member>(*pool_,
                                             "SELECT $1::uuid AS user_id, 'ann' AS username, NULL::text AS avatar_url, "
                                             "7::bigint AS contributed",
                                             id));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->user_id, id);
  EXPECT_EQ(one->username, "ann");
  EXPECT_FALSE(one->avatar_url.has_value());
  EXPECT_EQ(one->contributed, 7);

  // ORDER BY makes the index meaningful: element 2 is the row with g = 3, hence "u3". The non-NULL
  // avatar_url covers the other side of the optional field.
  auto all = block_on(io_, fetch_all<Member>(*pool_,
                                             "SELECT gen_random_uuid() AS user_id, 'u' || g AS username, "
                                             "'a' AS avatar_url, g::bigint AS contributed "
                                             "FROM generate_series(1, 3) g ORDER BY g"));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].username, "u3");
  EXPECT_EQ((*all)[2].avatar_url, "a");

  // WHERE false yields no row, which here is success with an empty optional: the outer result says
  // whether the statement worked, the inner one whether a row was found.
  auto none = block_on(io_, fetch_opt<Member>(*pool_, "SELECT $1::uuid AS user_id, 'x' AS username, "
                                                      "NULL::text AS avatar_url, 1::bigint AS contributed WHERE false",
                                              id));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto yes = block_on(io_, exists(*pool_, "SELECT EXISTS(SELECT 1 WHERE $1::int = 1)", std::int32_t{1}));
  ASSERT_TRUE(yes) << yes.error().message;
  EXPECT_TRUE(*yes);
  // COUNT(*) is a bigint in PostgreSQL, hence the 64-bit type. There is no record here, so the
  // column needs no alias to match.
  auto count = block_on(io_, scalar<std::int64_t>(*pool_, "SELECT COUNT(*) FROM generate_series(1, 4)"));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
}

// A record with a base reads the base's columns first, then its own, by the
// same name-and-order rule.
TEST_F(TypedRows, DerivedRecordsReadTheBaseFirst) {
  auto row = block_on(io_, fetch_one<MemberRow>(*pool_, "SELECT gen_random_uuid() AS user_id, 'ann' AS username, "
                                                         "NULL::text AS avatar_url, 3::bigint AS contributed, "
                                                         "true AS active"));
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->username, "ann");
  EXPECT_EQ(row->contributed, 3);
  EXPECT_TRUE(row->active);
  // The same five columns with active moved to the front: the count is right and only the order is
  // wrong, so the mismatch is reported at column 0, where user_id belongs.
  auto own_first = block_on(io_, fetch_one<MemberRow>(*pool_, "SELECT true AS active, gen_random_uuid() AS user_id, "
                                                               "'ann' AS username, NULL::text AS avatar_url, "
                                                               "3::bigint AS contributed"));
  ASSERT_FALSE(own_first);
  EXPECT_NE(own_first.error().message.find("column 0 is \"active\""), std::string::npos) << own_first.error().message;
}

// A statement that drifted from its record fails loudly instead of filling
// the wrong fields.
TEST_F(TypedRows, MismatchesAreDecodeErrors) {
  struct Case {
    const char* sql;
    // A fragment looked for within the error message, so it need not be the whole text.
    const char* why;
  } cases[] = {
      {"SELECT gen_random_uuid() AS user_id, 'a' AS username, NULL::text AS avatar_url",
       "expected 4 columns, the row has 3"},
      {"SELECT gen_random_uuid() AS user_id, 'a' AS name, NULL::text AS avatar_url, 1::bigint AS contributed",
       "column 1 is \"name\", the record's field is \"username\""},
      {"SELECT 'a' AS username, gen_random_uuid() AS user_id, NULL::text AS avatar_url, 1::bigint AS contributed",
       "column 0 is \"username\""},
      {"SELECT gen_random_uuid() AS user_id, NULL::text AS username, NULL::text AS avatar_url, 1::bigint AS "
       "contributed",
       "unexpected NULL"},
  };
  // The server accepts each of these statements, so the failure has to come from decoding the row,
  // and the kind is checked as well as the message.
  for (const auto& c : cases) {
    auto r = block_on(io_, fetch_one<Member>(*pool_, c.sql));
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind, Error::Kind::decode) << c.sql;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
  }
}

// The SET list names only the fields a request carried, in the code's
// order, with every value bound after the leading ids.
TEST_F(TypedRows, SetListUpdatesOnlyTheGivenColumns) {
  // The starting values make each outcome visible: touched begins false, note has text to lose,
  // and n holds 5, which must survive the update.
  ASSERT_TRUE(block_on(io_, pool_->execute("CREATE TABLE t (id int PRIMARY KEY, name text, note text, n int, "
                                           "touched bool NOT NULL DEFAULT false)")));
  ASSERT_TRUE(block_on(io_, pool_->execute("INSERT INTO t (id, name, note, n) VALUES (1, 'a', 'keep', 5)")));

  SetList set(std::int32_t{1});
  // The leading id is $1, so name becomes $2. The empty optional for n adds no assignment and uses
  // up no number, so note is $3 rather than $4. An explicit null is still a change and is bound
  // like a value. The quote in name would break the statement if it were pasted into the SQL text.
  set.set_if("name", std::optional<std::string>("b'; DROP TABLE t; --"))
      .set_if("n", std::optional<std::int32_t>{})
      .set_patch("note", Patch<std::string>::null())
      .also("touched = true");
  EXPECT_FALSE(set.empty());
  auto st = set.update("t", "WHERE id = $1 RETURNING name, note, n, touched");
  EXPECT_EQ(st.sql, "UPDATE t SET name = $2, note = $3, touched = true WHERE id = $1 RETURNING name, note, n, touched");
  auto row = block_on(io_, pool_->query_one(std::move(st)));
  ASSERT_TRUE(row) << row.error().message;
  // The columns follow the RETURNING list: name comes back character for character, note went from
  // 'keep' to NULL, n was left alone, and touched was set by the raw assignment.
  EXPECT_EQ(*row->get<std::string>(0), "b'; DROP TABLE t; --");
  EXPECT_FALSE(row->get<std::optional<std::string>>(1)->has_value());
  EXPECT_EQ(*row->get<std::int32_t>(2), 5);
  EXPECT_TRUE(*row->get<bool>(3));

  SetList nothing(std::int32_t{1});
  // A default Patch means the field was not given, unlike Patch::null() above. The assignment
  // added by also() does not count as a change, so the list still reports empty.
  nothing.set_patch("note", Patch<std::string>{}).also("touched = false");
  EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace davrel::pg
