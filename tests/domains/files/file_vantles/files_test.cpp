// Uploading, listing, downloading and deleting files through HTTP, against
// the real database and an object-store stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "domains/files/file_vantles_routes.hpp"
#include "domains/files/fixture.hpp"
#include "http/server.hpp"
#include "openapi/document.hpp"

namespace davrel::test {

// Runs the file routes over HTTP and checks each outcome twice where it matters: in the answer,
// and in the database counter, the file rows or the object store behind it. The helpers of
// FileRoutes build the path, the headers and the multipart body, while the pool size is written
// straight into the owner's member row. The fixture calls registrar() while it builds the harness
// for the suite, so the routes served are chosen here. A program can hold one definition of it,
// which keeps this file and storage_test.cpp in separate test programs.
std::function<void(const app::Groups&)> FilesTest::registrar() {
  return [](const app::Groups& g) { file_vantles::register_routes(g); };
}

namespace {

using ::testing::StartsWith;
namespace perms = access::permissions;


class FileRoutes : public FilesTest {
 protected:
  // Takes just the slug from the vantle, so a test can pass a real id with a made-up slug to ask
  // for a vantle that does not exist.
  std::string files_path(const Vantle& v, const std::string& fv) {
    return "/api/v1/vantles/" + v.slug + "/file-vantles/" + fv + "/files";
  }
  // The boundary in the header has to be the one multipart_body() writes between the parts. Parts
  // are sent in the order given, which matters because the route reads the first one.
  http::Response upload(const Vantle& v, const std::string& fv, const TestUser& u, const std::vector<Part>& parts) {
    auto headers = h().bearer(u);
    headers.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
    return h().call("POST", files_path(v, fv), headers, multipart_body(parts));
  }
  http::Response upload_bytes(const Vantle& v, const std::string& fv, const TestUser& u, std::string data,
                              std::string name = "a.bin") {
    return upload(v, fv, u, {Part{"file", std::move(name), "application/octet-stream", std::move(data)}});
  }
  boost::json::value json(const http::Response& r) { return boost::json::parse(r.body); }
  std::string uploaded_id(const http::Response& r) {
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot stand in
    // a function that returns a string. The "none" below avoids looking up an id in an error body,
    // which would throw and hide the status.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(json(r).at("id").as_string()) : std::string("none");
  }
  http::Response remove(const Vantle& v, const std::string& fv, const std::string& file, const TestUser& u) {
    return h().call("DELETE", files_path(v, fv) + "/" + file, h().bearer(u));
  }
  // Counts in the table itself rather than through the list route, so a row left behind by a
  // refused or failed upload shows up.
  std::int64_t file_rows(const std::string& fv) {
    return std::stoll(scalar("SELECT COUNT(*) FROM files WHERE file_vantle_id = '" + fv + "'"));
  }
};

TEST_F(FileRoutes, UploadChargesThePoolAndTheFileIsListedAndFetchable) {
  auto owner = user("up");
  auto v = vantle(owner);
  // The owner is the sole member here, so this contribution is the whole pool: 100 bytes.
  set_contribution(v, owner, 100);
  auto fv = file_vantle(v);

  // The field name is arbitrary on purpose, and the upper-case type has to come back as image/png.
  // "hello" makes both the recorded size and the charge 5.
  auto r = upload(v, fv, owner, {Part{"anything", "photo.png", "image/PNG", "hello"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto f = json(r).as_object();
  EXPECT_EQ(f.at("file_vantle_id").as_string(), fv);
  EXPECT_EQ(f.at("filename").as_string(), "photo.png");
  EXPECT_EQ(f.at("content_type").as_string(), "image/png");
  EXPECT_EQ(f.at("size_bytes").as_int64(), 5);
  EXPECT_EQ(f.at("uploaded_by").as_string(), owner.id.to_string());
  EXPECT_EQ(used(v), 5);
  std::string key(f.at("storage_key").as_string());

  auto second = uploaded_id(upload_bytes(v, fv, owner, "second"));
  auto list = h().call("GET", files_path(v, fv), h().bearer(owner));
  ASSERT_EQ(list.status, 200) << list.body;
  auto files = json(list).as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].at("id").as_string(), second);  // newest first
  // Comparing the serialized text holds the list entry to the same fields, values and field order
  // as the answer to the upload.
  EXPECT_EQ(boost::json::serialize(files[1]), boost::json::serialize(f));

  auto dl = h().call("GET", files_path(v, fv) + "/" + std::string(f.at("id").as_string()) + "/download",
                     h().bearer(owner));
  ASSERT_EQ(dl.status, 200) << dl.body;
  // The download route answers with an address, not with the contents. The whole body is compared,
  // so an extra field would fail here, and the address is then fetched from the store to show that
  // it leads to an object.
  EXPECT_EQ(dl.body, boost::json::serialize(boost::json::object{{"url", store().url() + "/" + key}}));
  EXPECT_EQ(store().get_status(store().url() + "/" + key), 200);
}

TEST_F(FileRoutes, OnlyTheFirstPartCountsWhateverItIs) {
  auto owner = user("first");
  auto v = vantle(owner);
  set_contribution(v, owner, 100);
  auto fv = file_vantle(v);

  // A plain field first: its value is the file, under the defaults.
  auto r = upload(v, fv, owner, {Part{"note", std::nullopt, std::nullopt, "text"}, Part{"file", "b.png", "image/png", "ignored!!"}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The name, type and size all come from the first part: no file name gives "unnamed", and "text"
  // gives 4 bytes. Nothing of the 9-byte second part shows.
  EXPECT_EQ(json(r).at("filename").as_string(), "unnamed");
  EXPECT_EQ(json(r).at("content_type").as_string(), "application/octet-stream");
  EXPECT_EQ(json(r).at("size_bytes").as_int64(), 4);

  // A content type that does not parse falls back too; empty contents are a file.
  r = upload(v, fv, owner, {Part{"file", "e.txt", "not a type", ""}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json(r).at("content_type").as_string(), "application/octet-stream");
  EXPECT_EQ(json(r).at("size_bytes").as_int64(), 0);

  // With no parts the body is just the closing delimiter: a form that can be read but holds no
  // field.
  r = upload(v, fv, owner, {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("No file field in upload"));

  auto headers = h().bearer(owner);
  headers.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
  // The body breaks off inside the part, with no delimiter after "no end". The boundary itself is
  // valid, so the refusal comes from reading the data and carries another message. The boundary is
  // spelled out here and has to match kBoundary.
  r = h().call("POST", files_path(v, fv), headers, "--b0undary-fl\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("Failed to read file data: Error parsing `multipart/form-data` request"));
  // 4 bytes for "text" and 0 for the empty file; the two refused bodies add nothing.
  EXPECT_EQ(used(v), 4);
}

// Refused before the handler runs, in JSON like the handler's own refusals.
TEST_F(FileRoutes, ABodyThatIsNotAMultipartFormIsRefusedInJson) {
  auto owner = user("notform");
  auto v = vantle(owner);
  set_contribution(v, owner, 100);
  auto fv = file_vantle(v);

  // The last two cases send a well-formed multipart body, so the header alone is what gets them
  // refused. All the cases share one message, whatever the type was.
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
  } cases[] = {
      {"json", "application/json", "{}"},
      {"plain text", "text/plain", "hello"},
      {"no content type", std::nullopt, "hello"},
      {"multipart without a boundary", "multipart/form-data", multipart_body({Part{"file", "a.bin", "x/y", "x"}})},
      {"another multipart", std::string("multipart/mixed; boundary=") + kBoundary,
       multipart_body({Part{"file", "a.bin", "x/y", "x"}})},
  };
  for (const auto& c : cases) {
    auto headers = h().bearer(owner);
    // Leaves the header out altogether for the case without a type, which is not the same as
    // sending an empty one.
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto r = h().call("POST", files_path(v, fv), headers, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.headers.get("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, error_body("Invalid `boundary` for `multipart/form-data` request")) << c.name;
  }
  EXPECT_EQ(used(v), 0);
  EXPECT_EQ(file_rows(fv), 0);
}

TEST_F(FileRoutes, UploadRefusalsComeInOrder) {
  auto owner = user("ord");
  auto stranger = user("ord-x");
  auto v = vantle(owner);
  auto other = vantle(owner);
  set_contribution(v, owner, 100);
  // A file vantle that exists and belongs to the same owner, but in another vantle. The 404 below
  // therefore comes from the lookup being tied to the vantle in the path, not from a missing row
  // or a missing right.
  auto foreign_fv = file_vantle(other);

  struct Case {
    std::string slug;
    std::string fv;
    const TestUser* who;
    int status;
    std::string error;
  } cases[] = {
      {"no-such-vantle", foreign_fv, &owner, 404, "Vantle not found"},
      // Membership before the file vantle.
      {v.slug, "00000000-0000-4000-8000-000000000000", &stranger, 403, "Not a member of this vantle"},
      {v.slug, foreign_fv, &owner, 404, "File vantle not found"},
  };
  for (const auto& c : cases) {
    // The real id goes with the slug of the case; the path is built from the slug, so
    // "no-such-vantle" is what the route sees.
    auto r = upload_bytes(Vantle{v.id, c.slug}, c.fv, *c.who, "x");
    EXPECT_EQ(r.status, c.status) << c.slug;
    EXPECT_EQ(r.body, error_body(c.error)) << c.slug;
  }
  // Both counters are read because a charge could land on the vantle in the path or on the one
  // that owns the file vantle.
  EXPECT_EQ(used(v), 0);
  EXPECT_EQ(used(other), 0);
}

TEST_F(FileRoutes, ThePoolRefusesWhatDoesNotFitWithItsFigures) {
  auto owner = user("pool");
  auto v = vantle(owner);
  set_contribution(v, owner, 10);
  auto fv = file_vantle(v);

  // The figures, then what to do about them.
  auto refusal = [](const std::string& figures) {
    return error_body("Insufficient storage. " + figures +
                      ". Members set what they give the pool with PATCH /api/v1/vantles/{slug}/storage/contribute");
  };
  // One byte more than the pool of 10. The upload is refused whole, and the message has to give
  // the counter as it stood before the attempt.
  auto r = upload_bytes(v, fv, owner, std::string(11, 'x'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal("Used: 0 bytes, Pool: 10 bytes, File: 11 bytes"));
  // 6 bytes and then 4 fill the pool to exactly 10. A check that refused on equality would fail
  // the second upload.
  EXPECT_EQ(upload_bytes(v, fv, owner, std::string(6, 'x')).status, 201);
  EXPECT_EQ(upload_bytes(v, fv, owner, std::string(4, 'x')).status, 201);  // exactly to the pool
  r = upload_bytes(v, fv, owner, "y");
  EXPECT_EQ(r.body, refusal("Used: 10 bytes, Pool: 10 bytes, File: 1 bytes"));

  // Over the pool, even an empty file is refused.
  set_contribution(v, owner, 5);
  // The test is on the total, not on the size of the file: 10 + 0 is still more than 5. Lowering
  // the contribution leaves the stored files and the counter as they were.
  r = upload_bytes(v, fv, owner, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal("Used: 10 bytes, Pool: 5 bytes, File: 0 bytes"));
  EXPECT_EQ(used(v), 10);
  EXPECT_EQ(file_rows(fv), 2);
}

TEST_F(FileRoutes, AFailedStoreOrInsertGivesTheChargeBack) {
  auto owner = user("comp");
  auto v = vantle(owner);
  set_contribution(v, owner, 1000);
  auto fv = file_vantle(v);
  // The store is shared by the tests of the suite and may already hold objects of others, so the
  // end of the test compares with this count instead of zero.
  const auto objects = store().objects();

  // The first two modes upset the step that assigns a place for the object, the third the write to
  // the volume. Each call replaces the mode before it, so one step fails at a time. The upload has
  // to end in a plain 500 with the counter back at 0.
  for (const char* mode : {R"({"assign":"error_status"})", R"({"assign":"bad_fid"})", R"({"volume":"error_status"})"}) {
    store().set_mode(mode);
    auto r = upload_bytes(v, fv, owner, "abc");
    EXPECT_EQ(r.status, 500) << mode;
    EXPECT_EQ(r.body, error_body("Internal server error")) << mode;
    EXPECT_EQ(used(v), 0) << mode;
  }
  // The store has to work again here, or the next upload would fail in the store and the failing
  // insert would not be reached.
  store().set_mode("{}");

  // A file name longer than its column: the stored object goes again.
  auto r = upload_bytes(v, fv, owner, "abc", std::string(300, 'n'));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(used(v), 0);
  // The 3 bytes were stored before the insert failed, so undoing the charge is not enough: the
  // count returns to its start only if the object is removed too.
  EXPECT_EQ(store().objects(), objects);
  EXPECT_EQ(file_rows(fv), 0);
}

TEST_F(FileRoutes, ConcurrentUploadsNeverOvershootThePool) {
  auto owner = user("race");
  auto v = vantle(owner);
  set_contribution(v, owner, 50);
  auto fv = file_vantle(v);

  // Twelve uploads of 10 bytes ask for 120 from a pool of 50. std::launch::async gives each a
  // thread of its own; under the default policy they could be put off until get() and run one
  // after another.
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return upload_bytes(v, fv, owner, std::string(10, 'z')).status; }));
  int created = 0, refused = 0;
  for (auto& f : runs) {
    int s = f.get();
    created += s == 201;
    refused += s == 400;
  }
  // 50 / 10 = 5 can fit. Together with the 7 refusals this accounts for all twelve, so no upload
  // ended in another status such as a 500 from a database conflict.
  EXPECT_EQ(created, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(used(v), 50);
  EXPECT_EQ(file_rows(fv), 5);
}

TEST_F(FileRoutes, ListAndDownloadNeedMembershipAndTheRightFileVantle) {
  auto owner = user("ls");
  auto stranger = user("ls-x");
  auto v = vantle(owner);
  set_contribution(v, owner, 100);
  auto fv = file_vantle(v);
  // A second file vantle in the same vantle. The owner may read both, so what follows depends on
  // which one holds the file and not on membership.
  auto fv2 = file_vantle(v, "other");
  auto id = uploaded_id(upload_bytes(v, fv, owner, "abc"));

  auto r = h().call("GET", files_path(v, fv), h().bearer(stranger));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Not a member of this vantle"));
  r = h().call("GET", files_path(Vantle{v.id, "nope-nope"}, fv), h().bearer(owner));
  EXPECT_EQ(r.body, error_body("Vantle not found"));
  r = h().call("GET", files_path(v, fv2), h().bearer(owner));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  r = h().call("GET", files_path(v, fv) + "/" + id + "/download", h().bearer(stranger));
  EXPECT_EQ(r.status, 403);
  // The file exists and the caller is a member, but it lies in fv. Asked for under fv2 it is a
  // 404, the same answer as for a file that does not exist.
  r = h().call("GET", files_path(v, fv2) + "/" + id + "/download", h().bearer(owner));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("File not found"));
  r = h().call("GET", files_path(v, fv) + "/not-a-uuid/download", h().bearer(owner));
  // An id that is not a UUID is a bad request, not a missing file. Just the start of the message
  // is compared.
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith("Invalid URL"));
}

TEST_F(FileRoutes, WhoMayDeleteAFile) {
  auto owner = user("del");
  auto uploader = user("del-u");
  auto member = user("del-m");
  auto manager = user("del-g");
  auto v = vantle(owner);
  add_member(v, uploader, 0);
  add_member(v, member, 0);
  add_member(v, manager, 0);
  set_contribution(v, owner, 1000);
  // Two other rights, one with a name close to the one needed. The 403 below shows that managing
  // file vantles does not include deleting other people's files.
  grant(v, member, perms::MANAGE_FILE_VANTLES | perms::KICK_MEMBERS);
  grant(v, manager, perms::MANAGE_FILES);
  auto fv = file_vantle(v);
  // Three different sizes, so the counter tells which file was given back: 60, then 50, 30 and 0.
  auto a = uploaded_id(upload_bytes(v, fv, uploader, std::string(10, 'a')));
  auto b = uploaded_id(upload_bytes(v, fv, uploader, std::string(20, 'b')));
  auto c = uploaded_id(upload_bytes(v, fv, uploader, std::string(30, 'c')));
  ASSERT_EQ(used(v), 60);

  // A missing file is 404 even for someone without the right.
  auto r = remove(v, fv, "00000000-0000-4000-8000-000000000000", member);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("File not found"));
  r = remove(v, fv, a, member);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, error_body("Requires MANAGE_FILES permission or file ownership"));

  // The manager deletes by right, the vantle's owner as owner, and the uploader because the file
  // is their own.
  EXPECT_EQ(remove(v, fv, a, manager).body, message_body("File deleted"));
  EXPECT_EQ(used(v), 50);
  EXPECT_EQ(remove(v, fv, b, owner).status, 200);
  EXPECT_EQ(used(v), 30);
  // The uploader, even after leaving.
  h().db().exec("DELETE FROM vantle_members WHERE user_id = '" + uploader.id.to_string() + "'");
  EXPECT_EQ(remove(v, fv, c, uploader).status, 200);
  EXPECT_EQ(used(v), 0);
  // The row is gone by now, so repeating the deletion gives a 404 and the counter is not lowered
  // again.
  EXPECT_EQ(remove(v, fv, c, uploader).body, error_body("File not found"));
  EXPECT_EQ(file_rows(fv), 0);
}

TEST_F(FileRoutes, DeletionRemovesTheObjectAndSurvivesAStoreFailure) {
  auto owner = user("obj");
  auto v = vantle(owner);
  set_contribution(v, owner, 1000);
  auto fv = file_vantle(v);
  auto up = upload_bytes(v, fv, owner, "contents");
  auto id = uploaded_id(up);
  // The key is taken from the answer to the upload, which outlives the row. The address is needed
  // after the deletion to ask the store directly.
  std::string address = store().url() + "/" + std::string(json(up).at("storage_key").as_string());
  ASSERT_EQ(remove(v, fv, id, owner).status, 200);
  EXPECT_EQ(store().get_status(address), 404);

  // With deletes failing in the store the row still goes and the bytes come back.
  id = uploaded_id(upload_bytes(v, fv, owner, "more"));
  // "more" is 4 bytes, and 2 - 4 would be -2.
  set_used(v, 2);  // less than the file: the counter stops at 0
  // Stays in force until TearDown() sets the mode back, so later tests do not inherit it.
  store().set_mode(R"({"delete":"error_status"})");
  auto r = remove(v, fv, id, owner);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, message_body("File deleted"));
  EXPECT_EQ(used(v), 0);
  EXPECT_EQ(file_rows(fv), 0);
}

TEST_F(FileRoutes, ConcurrentDeletionsGiveTheBytesBackOnce) {
  auto owner = user("twice");
  auto v = vantle(owner);
  set_contribution(v, owner, 1000);
  auto fv = file_vantle(v);
  // The second file, of 50 bytes, is there to make a double credit visible. Giving 100 back once
  // leaves 150 - 100 = 50; giving it back twice would end at 0, which is also the right answer
  // when there is no other file.
  auto id = uploaded_id(upload_bytes(v, fv, owner, std::string(100, 'q')));
  (void)uploaded_id(upload_bytes(v, fv, owner, std::string(50, 'q')));
  ASSERT_EQ(used(v), 150);

  std::vector<std::future<int>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return remove(v, fv, id, owner).status; }));
  int ok = 0;
  for (auto& f : runs) {
    int s = f.get();
    ok += s == 200;
    // A request that loses the race has to see a missing file; a 500 would be a failure even with
    // the counter right.
    EXPECT_TRUE(s == 200 || s == 404) << s;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used(v), 50);
}

// What a client learns of the upload from the API document alone: the form
// it sends, the bound of the body, and where a full pool is grown.
TEST_F(FileRoutes, TheUploadOperationDescribesItsMultipartForm) {
  // Builds the document from the route table in process, with the same register_routes that serves
  // the other tests, so no request is sent.
  auto routes = module_routes(h().state(), "file_vantles", &file_vantles::register_routes);
  auto doc = openapi::build_document(routes);
  // Each problem found becomes a failure of its own, and the test goes on to the checks below.
  for (const auto& p : openapi::check_complete(routes, doc)) ADD_FAILURE() << p;
  auto json = doc.to_json();
  const auto& op = json.at("paths").at("/api/v1/vantles/{slug}/file-vantles/{file_vantle_id}/files").at("post");

  // ASSERT, because the lookups that follow would throw on a missing key and say less about what
  // is wrong.
  ASSERT_TRUE(op.as_object().contains("requestBody")) << "the upload has no request body";
  const auto& body = op.at("requestBody").as_object();
  EXPECT_EQ(body.at("required"), true);
  const auto& content = body.at("content").as_object();
  ASSERT_EQ(content.size(), 1u);
  ASSERT_TRUE(content.contains("multipart/form-data")) << boost::json::serialize(content);
  const auto& schema = content.at("multipart/form-data").at("schema").as_object();
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("required"), boost::json::array{"file"});
  const auto& file = schema.at("properties").at("file").as_object();
  EXPECT_EQ(file.at("type"), "string");
  EXPECT_EQ(file.at("format"), "binary");

  const std::string said(body.at("description").as_string());
  EXPECT_THAT(said, ::testing::HasSubstr("Only the first part is read, whatever its field name"));
  // The bound is read from the default ServerOptions, so changing that limit without the
  // description following it fails here.
  EXPECT_THAT(said, ::testing::HasSubstr("at most " + std::to_string(http::ServerOptions{}.max_body_bytes) + " bytes"));
  EXPECT_THAT(said, ::testing::HasSubstr("Invalid `boundary` for `multipart/form-data` request"));
  EXPECT_THAT(std::string(op.at("description").as_string()),
              ::testing::HasSubstr("PATCH /api/v1/vantles/{slug}/storage/contribute"));
  EXPECT_THAT(std::string(op.at("responses").at("400").at("description").as_string()),
              ::testing::HasSubstr("Insufficient storage"));
}

}  // namespace
}  // namespace davrel::test
