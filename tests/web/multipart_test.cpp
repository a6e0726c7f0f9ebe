/*
 * Checks how a multipart form body is taken apart, from its Content-Type header down to the bytes
 * of each part. The boundary found in the header tells the reader where parts begin and end;
 * next_part() then yields a part's head and content() its bytes, so the calls alternate in body
 * order. The last test joins both steps through the extractor that a route handler's argument
 * uses.
 */
#include <gtest/gtest.h>

#include "web/multipart.hpp"

using namespace davrel;

namespace {

http::Headers content_type(std::string value) {
  http::Headers h;
  h.add("content-type", std::move(value));
  return h;
}

TEST(Multipart, BoundaryComesFromAFormDataContentType) {
  struct Case {
    const char* header;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},
  };
  // A boundary counts only after a semicolon in a multipart/form-data value, and an empty quoted
  // one counts as none. Type and parameter name match in any case, while the boundary keeps its
  // own, with quotes removed: "a b:c" comes out as a b:c.
  for (const auto& k : cases) EXPECT_EQ(web::form_data_boundary(content_type(k.header)), k.boundary) << k.header;
  // 70 characters is the longest boundary accepted; one more gives none at all rather than a
  // shortened one.
  EXPECT_EQ(web::form_data_boundary(content_type("multipart/form-data; boundary=" + std::string(70, 'x'))),
            std::string(70, 'x'));
  EXPECT_EQ(web::form_data_boundary(content_type("multipart/form-data; boundary=" + std::string(71, 'x'))),
            std::nullopt);
  EXPECT_EQ(web::form_data_boundary(http::Headers{}), std::nullopt);
}

TEST(Multipart, ReadsPartsInOrder) {
  // The first content holds CR LF, a dash run that is not the delimiter,
  // and a NUL byte.
  std::string first("\x89PNG\r\n--b\r\n-bx\0end", 18);
  // The framing is deliberately uneven: text before the first delimiter, spaces after the second,
  // a semicolon inside a quoted file name, and unquoted parameters with filename ahead of name.
  std::string body = "preamble is ignored\r\n--bx\r\n"
                     "Content-Disposition: form-data; name=\"avatar\"; filename=\"a;b c.png\"\r\n"
                     "content-type:  image/png \r\n"
                     "X-Extra: 1\r\n"
                     "\r\n" +
                     first +
                     "\r\n--bx  \r\n"
                     "Content-Disposition: form-data; filename=plain.txt; name=note\r\n"
                     "\r\n"
                     "second\r\n--bx--\r\nepilogue";
  web::MultipartReader r(body, "bx");
  auto a = r.next_part();
  // Two layers are checked: the outer result says the framing parsed, the inner optional says
  // there was a part.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->name, "avatar");
  EXPECT_EQ((*a)->file_name, "a;b c.png");
  EXPECT_EQ((*a)->content_type, "image/png");
  EXPECT_EQ((*a)->headers.get("x-extra"), "1");
  auto data = r.content();
  ASSERT_TRUE(data);
  // The CR LF before a delimiter belongs to the delimiter, so the content ends exactly at "end".
  EXPECT_EQ(*data, first);

  auto b = r.next_part();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->name, "note");
  EXPECT_EQ((*b)->file_name, "plain.txt");
  EXPECT_EQ((*b)->content_type, std::nullopt);
  // Its content is skipped when the next part is asked for.
  auto end = r.next_part();
  // The end of the form is a success holding no part, and asking again gives the same answer.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(*r.next_part());
}

TEST(Multipart, PartsWithoutDispositionOrContent) {
  // The first blank line ends an empty head; the next CR LF already opens the closing delimiter,
  // which leaves content of zero bytes.
  web::MultipartReader r("--b\r\n\r\n\r\n--b--", "b");
  auto p = r.next_part();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name, std::nullopt);
  EXPECT_EQ((*p)->file_name, std::nullopt);
  EXPECT_EQ(r.content().value(), "");

  web::MultipartReader empty("--b--\r\n", "b");
  auto none = empty.next_part();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Multipart, BrokenFramingIsAParseError) {
  const std::string err(web::kMultipartParseError);
  // Fails while the head is read.
  for (std::string body : {std::string("no delimiter at all"), std::string("--b"), std::string("--bjunk\r\n\r\nx\r\n--b--"),
                           std::string("--b\r\nno colon here\r\n\r\nx\r\n--b--"),
                           std::string("--b\r\nContent-Type: image/png\r\n"),
                           std::string("--b\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--b--"),
                           "--b\r\nX-Long: " + std::string(web::kMaxPartHeadBytes, 'a') + "\r\n\r\nx\r\n--b--"}) {
    // In the last body the header value alone fills kMaxPartHeadBytes, so its name pushes the head
    // over the limit.
    web::MultipartReader r(body, "b");
    auto p = r.next_part();
    ASSERT_FALSE(p) << body.substr(0, 60);
    EXPECT_EQ(p.error(), err);
  }
  // The head reads, the content never ends: only reading the content fails.
  web::MultipartReader r("--b\r\nContent-Type: image/png\r\n\r\ntruncated", "b");
  auto p = r.next_part();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->content_type, "image/png");
  auto c = r.content();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), err);
}

// Refused in JSON, as every other refusal of an upload route is.
TEST(Multipart, ExtractorRefusesWithoutABoundary) {
  http::Request req;
  req.headers.add("content-type", "application/json");
  req.body = "{}";
  // The int 0 fills the place of the application state.
  auto refused = web::detail::ArgOf<int, web::Multipart>::extract(0, req);
  ASSERT_FALSE(refused);
  auto answer = std::move(refused).error().response();
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"error":"Invalid `boundary` for `multipart/form-data` request"})");

  // The same request now carries a usable boundary, so extraction succeeds and the reader works on
  // its body.
  req.headers.set("content-type", "multipart/form-data; boundary=zz");
  req.body = "--zz\r\n\r\nhi\r\n--zz--";
  auto form = web::detail::ArgOf<int, web::Multipart>::extract(0, req);
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->body_too_large());
  ASSERT_TRUE(form->reader().next_part().value());
  EXPECT_EQ(form->reader().content().value(), "hi");
}

}  // namespace
