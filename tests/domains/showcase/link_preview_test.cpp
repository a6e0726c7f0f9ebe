// The link preview through the whole frame, against pages served on
// loopback by the test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "domains/showcase/address_policy.hpp"
#include "domains/showcase/text_decoding.hpp"
#include "fixture.hpp"

using namespace davrel;
using davrel::test::PageServer;
using davrel::test::ShowcaseTest;

namespace {
// Checks link previews at three levels: the route end to end against pages served on loopback, the
// address and decoding functions by direct calls, and a Fetcher of its own with a single worker. A
// route test registers a page, asks for the preview of its address and compares the title,
// description and image. A fetch that is refused, fails or runs out of time still answers 200 with
// null fields, so those tests expect N, the text preview() gives for null. The suite shares one
// page server, so each page has its own path.
constexpr const char* N = "<null>";
}

// The prefix check is exact: blanks are not trimmed and the scheme must be in lower case. Only the
// empty string gets the message about emptiness; three spaces fall through to the prefix rule.
TEST_F(ShowcaseTest, PreviewRefusesAddressesThatAreNotWebAddresses) {
  struct Case {
    std::string url;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 400, "URL cannot be empty"},
      {"   ", 400, "URL must start with http:// or https://"},
      {"ftp://example.com/", 400, "URL must start with http:// or https://"},
      {"HTTP://example.com/", 400, "URL must start with http:// or https://"},
      {" http://example.com/", 400, "URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto p = preview(c.url);
    EXPECT_EQ(p.status, c.status) << c.url;
    EXPECT_EQ(p.body, error_body(c.error)) << c.url;
  }
  // This passes the prefix check but names no host. It counts as a failed fetch, not as a bad
  // request, so all three fields are null.
  auto bare = preview("http://");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.title + bare.description + bare.image_url, std::string(N) + N + N);
  EXPECT_EQ(h().call_json("POST", "/api/v1/social/link-preview", R"({"url":"http://x/"})").status, 401);
  // A missing url field is answered with 422, unlike an empty one, which gets 400 above.
  EXPECT_EQ(h().call_json("POST", "/api/v1/social/link-preview", "{}", h().bearer(user("nourl"))).status, 422);
}

// The extraction is a plain text search, not an HTML parse, and these cases fix its limits as well
// as its results.
TEST_F(ShowcaseTest, PreviewExtractsTitleDescriptionAndImageByExactSearch) {
  struct Case {
    std::string name;
    std::string body;
    std::string title, description, image;
  };
  // An og:title is looked for first with the property in double quotes over the whole page, then
  // in single quotes, and an absent or empty value falls back to the title element. The matched
  // element ends at the first ">", even inside quotes: for content="a>b" the value has no closing
  // quote left, so the title T is used. The NUL case passes its length, 40, because a string built
  // from a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"all three", R"(<meta property="og:title" content="T"><meta property="og:description" content="D">)"
                    R"(<meta property="og:image" content="/img.png">)",
       "T", "D", "/img.png"},
      {"first occurrence only",
       R"(<meta property="og:title" content=""><title>Fallback</title><meta property="og:title" content="Later">)",
       "Fallback", N, N},
      {"single-quoted property, double-quoted content", R"(<meta property='og:title' content="Mixed">)", "Mixed", N,
       N},
      {"single quotes throughout", R"(<meta property='og:description' content='Quoted'>)", N, "Quoted", N},
      {"double-quoted pattern wins over an earlier single-quoted one",
       R"(<meta property='og:title' content='S'><meta property="og:title" content="D">)", "D", N, N},
      {"content before property is not found", R"(<meta content="X" property="og:title"><title>T</title>)", "T", N,
       N},
      {"a value holding > is cut off", R"(<meta property="og:title" content="a>b"><title>T</title>)", "T", N, N},
      {"> inside a double-quoted value, single-quoted fallback",
       R"(<meta property="og:title" content="a>b" content='c'>)", N, N, N},
      {"longer property name does not match", R"(<meta property="og:title:extra" content="X">)", N, N, N},
      {"value kept verbatim", R"(<meta property="og:title" content="  Tom &amp; Jerry  ">)", "  Tom &amp; Jerry  ",
       N, N},
      {"title trimmed of Unicode white space", "<title>\xE3\x80\x80\xC2\xA0 Hello \n</title>", "Hello", N, N},
      {"blank title", "<title> \t\n</title>", N, N, N},
      {"title with attributes and markup", R"(<title lang="en">A <b>bold</b> &amp; t</title>)",
       "A <b>bold</b> &amp; t", N, N},
      {"upper-case title element", "<TITLE>Shout</TITLE>", N, N, N},
      {"closing tag with a space", "<title>Open</title >", N, N, N},
      {"NUL dropped from values", std::string("<meta property=\"og:title\" content=\"a\0b\">", 40), "ab", N, N},
      {"no element close", R"(<meta property="og:title" content="x")", N, N, N},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/extract/" + std::to_string(++n);
    pages().on(path, PageServer::page(c.body));
    auto p = preview(pages().url(path));
    EXPECT_EQ(p.status, 200) << c.name;
    EXPECT_EQ(p.title, c.title) << c.name;
    EXPECT_EQ(p.description, c.description) << c.name;
    EXPECT_EQ(p.image_url, c.image) << c.name;
  }
}

// A byte order mark decides the encoding first, then the charset of the Content-Type header, and
// UTF-8 is used when neither gives a known one.
TEST_F(ShowcaseTest, PreviewDecodesThePageByCharsetAndByteOrderMark) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string title;
  };
  auto t = [](const std::string& s) { return "<title>" + s + "</title>"; };
  // "<title>Hi</title>" in UTF-16.
  auto utf16 = [](const std::string& ascii, bool be) {
    // Puts a zero byte before each character for big-endian and after it for little-endian: "H"
    // becomes 00 48 or 48 00. This is right for ASCII only, which is all the cases need.
    std::string out;
    for (char c : ascii) {
      if (be) out += '\0';
      out += c;
      if (!be) out += '\0';
    }
    return out;
  };
  // Bytes 93 and 94 are curly quotes in windows-1252 but control codes in true ISO 8859-1, so they
  // tell the two apart. In the malformed case FF gives one U+FFFD, and the cut-off sequence E2 82
  // gives one for both bytes. Some literals are split because a hex escape takes in every hex
  // digit that follows: without the split, "\x93" would swallow the letters "caf".
  const std::vector<Case> cases = {
      {"no header: UTF-8", "", t("caf\xC3\xA9"), "caf\xC3\xA9"},
      {"latin1 label is windows-1252", "text/html; charset=latin1", t("\x93" "caf\xE9\x94"),
       "\xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D"},
      {"quoted and upper-case label", "text/html; charset=\"ISO-8859-1\"", t("\xE9"), "\xC3\xA9"},
      {"malformed UTF-8 becomes U+FFFD", "text/html; charset=utf-8", t("a\xFF" "b\xE2\x82"),
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"unknown label: UTF-8", "text/html; charset=no-such", t("caf\xC3\xA9"), "caf\xC3\xA9"},
      {"UTF-8 BOM overrides the header", "text/html; charset=windows-1251", "\xEF\xBB\xBF" + t("caf\xC3\xA9"),
       "caf\xC3\xA9"},
      {"UTF-16LE BOM", "text/html", std::string("\xFF\xFE") + utf16(t("Hi"), false), "Hi"},
      {"UTF-16BE BOM", "text/html; charset=utf-8", std::string("\xFE\xFF") + utf16(t("Hi"), true), "Hi"},
      {"utf-16 label is little-endian", "text/html; charset=utf-16", utf16(t("Hi"), false), "Hi"},
      {"koi8-r through ICU", "text/html; charset=koi8-r", t("\xF0\xD2\xC9\xD7\xC5\xD4"),
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"shift_jis through ICU", "text/html; charset=Shift_JIS", t("\x93\xFA\x96\x7B"), "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/charset/" + std::to_string(++n);
    pages().on(path, PageServer::page(c.body, c.content_type));
    auto p = preview(pages().url(path));
    EXPECT_EQ(p.title, c.title) << c.name;
  }
}

TEST_F(ShowcaseTest, PreviewReadsAnyStatusAndFollowsAtMostThreeRedirects) {
  // The page of a 404 answer is searched like any other.
  pages().on("/missing", PageServer::page(R"(<meta property="og:title" content="Gone">)", "text/html", 404));
  EXPECT_EQ(preview(pages().url("/missing")).title, "Gone");

  pages().on("/final", PageServer::page(R"(<meta property="og:title" content="Arrived">)"));
  // The chain runs /r4, /r3, /r2, /r1, /final. From /r3 it takes three redirects and arrives; from
  // /r4 it would take a fourth, so the preview is empty. The targets mix absolute and relative
  // addresses.
  pages().on("/r1", PageServer::redirect(pages().url("/final")));
  pages().on("/r2", PageServer::redirect("/r1", 301));
  pages().on("/r3", PageServer::redirect(pages().url("/r2"), 307));
  pages().on("/r4", PageServer::redirect(pages().url("/r3")));
  EXPECT_EQ(preview(pages().url("/r3")).title, "Arrived");
  EXPECT_EQ(preview(pages().url("/r4")).title, N);

  int n = 0;
  // A redirect must not lead out of the web schemes. The request still ends with 200 and no title.
  for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    std::string path = "/to-scheme/" + std::to_string(++n);
    pages().on(path, PageServer::redirect(target));
    auto p = preview(pages().url(path));
    EXPECT_EQ(p.status, 200) << target;
    EXPECT_EQ(p.title, N) << target;
  }
}

TEST_F(ShowcaseTest, PreviewSendsOnePlainGet) {
  // A server of its own, so that requests() holds nothing from other tests.
  PageServer own;
  own.on("/req", PageServer::page("<title>x</title>"));
  EXPECT_EQ(preview(own.url("/req")).title, "x");
  auto reqs = own.requests();
  // ASSERT stops the test here if no request came in, since reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  std::string head = reqs[0];
  // Header names are case-insensitive, so the head is compared in lower case. The cast matters
  // because tolower is undefined for negative char values.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(head.starts_with("get /req http/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\naccept: */*\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("user-agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("accept-encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("cookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
}

// A page over the limit is not an error: it is cut and the part kept is searched. The first page
// has its tag at the start, ahead of 3 MiB of padding. The second has exactly 2097152 spaces
// first, so its tag begins just past the limit.
TEST_F(ShowcaseTest, PreviewSearchesOnlyTheFirstTwoMebibytes) {
  const std::string pad(3u << 20, ' ');
  pages().on("/big-early", PageServer::page(R"(<meta property="og:title" content="Early">)" + pad));
  pages().on("/big-late", PageServer::page(std::string(2u << 20, ' ') + R"(<meta property="og:title" content="Late">)"));
  EXPECT_EQ(preview(pages().url("/big-early")).title, "Early");
  EXPECT_EQ(preview(pages().url("/big-late")).title, N);
}

TEST_F(ShowcaseTest, PreviewGivesUpAfterFiveSeconds) {
  // Promises 1000 bytes, sends a complete title element and then keeps the connection open for up
  // to 8 seconds. Although the title has arrived, the preview must be null: a page unfinished at
  // the time-out is dropped whole. The stopping flag lets the handler end early when the server
  // shuts down.
  pages().on("/slow", [](boost::asio::ip::tcp::socket& s, const std::atomic<bool>& stopping) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<title>Slow</title>";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head), ec);
    for (int i = 0; i < 80 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto start = std::chrono::steady_clock::now();
  auto p = preview(pages().url("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.title, N);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The upper bound is below the 8 seconds of the handler, so passing means the fetch ended by
  // itself and not because the server closed the connection.
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

// The address checks with the default (safe) settings, and with exemptions.
TEST_F(ShowcaseTest, PreviewNeverReachesInternalAddresses) {
  PageServer other("127.0.0.2");
  other.on("/inside", PageServer::page("<title>Inside</title>"));
  // The redirect starts at an address the suite admits and leads to one it does not, so checking
  // the first address alone would let it through.
  pages().on("/to-inside", PageServer::redirect(other.url("/inside")));
  pages().on("/plain", PageServer::page("<title>Plain</title>"));
  const std::string by_name = "http://localhost:" + std::to_string(pages().port()) + "/plain";

  {
    auto safe = with_fetcher(showcase::AddressPolicy{});
    EXPECT_EQ(preview(pages().url("/plain"), safe.get()).title, N);  // loopback without the setting
    EXPECT_EQ(preview(by_name, safe.get()).title, N);                 // a name resolving to loopback
    EXPECT_EQ(preview("http://[::1]:" + std::to_string(pages().port()) + "/plain", safe.get()).title, N);
    EXPECT_EQ(preview("http://[::ffff:127.0.0.1]:" + std::to_string(pages().port()) + "/plain", safe.get()).title, N);
  }
  // The suite's setting admits 127.0.0.1 only: not 127.0.0.2, directly or
  // after a redirect.
  EXPECT_EQ(preview(pages().url("/plain")).title, "Plain");
  // A name is judged by the address it resolves to, so localhost passes here and is refused under
  // the default policy above.
  EXPECT_EQ(preview(by_name).title, "Plain");
  EXPECT_EQ(preview(other.url("/inside")).title, N);
  EXPECT_EQ(preview(pages().url("/to-inside")).title, N);
  {
    auto wide = with_fetcher(*showcase::AddressPolicy::parse("127.0.0.0/8"));
    EXPECT_EQ(preview(pages().url("/to-inside"), wide.get()).title, "Inside");
  }
}

TEST(AddressPolicy, JudgesEveryInternalRangeAndEmbeddedForms) {
  // Takes the base of a network given without a prefix length, as a short way to get an address
  // object.
  auto parse = [](const char* s) { return showcase::parse_network(s)->base; };
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},        {"10.1.2.3", true},          {"172.16.0.1", true},     {"172.32.0.1", false},
      {"192.168.1.1", true},      {"169.254.169.254", true},   {"100.64.0.1", true},     {"0.0.0.0", true},
      {"192.0.2.1", true},        {"198.51.100.7", true},      {"203.0.113.9", true},    {"198.18.0.1", true},
      {"224.0.0.1", true},        {"240.0.0.1", true},         {"255.255.255.255", true}, {"93.184.216.34", false},
      {"8.8.8.8", false},         {"::", true},                {"::1", true},            {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},  {"64:ff9b::a00:1", true},    {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},    {"2002:808:808::", false},   {"fe80::1", true},        {"fc00::1", true},
      {"fd12::1", true},          {"ff02::1", true},           {"2001:db8::1", true},    {"2606:4700::1111", false},
  };
  for (const auto& [addr, internal] : cases) EXPECT_EQ(showcase::is_internal(parse(addr)), internal) << addr;

  auto policy = *showcase::AddressPolicy::parse(" 127.0.0.1/32, fd00::/8 ");
  EXPECT_TRUE(policy.permits(parse("127.0.0.1")));
  EXPECT_TRUE(policy.permits(parse("::ffff:127.0.0.1")));
  EXPECT_FALSE(policy.permits(parse("127.0.0.2")));
  EXPECT_TRUE(policy.permits(parse("fd00::5")));
  EXPECT_TRUE(policy.permits(parse("8.8.8.8")));
  // An IPv4 prefix has at most 32 bits, and a host name is not a network. Either makes the parse
  // fail.
  EXPECT_FALSE(showcase::AddressPolicy::parse("127.0.0.1/33"));
  EXPECT_FALSE(showcase::AddressPolicy::parse("localhost"));
}

TEST(TextDecoding, LabelsFollowTheEncodingStandard) {
  // Labels are matched without regard to case or surrounding blanks, and several map to a wider
  // encoding than their name says, such as gb2312 to GBK.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"latin1", "windows-1252"}, {" ASCII ", "windows-1252"}, {"utf8", "UTF-8"}, {"utf-16", "UTF-16LE"},
      {"sjis", "Shift_JIS"},      {"gb2312", "GBK"},           {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
  };
  for (const auto& [label, enc] : cases) EXPECT_EQ(showcase::encoding_for_label(label).value_or("-"), enc) << label;
  EXPECT_FALSE(showcase::encoding_for_label("utf-7"));
  // A charset that is not a known label falls back to UTF-8.
  EXPECT_EQ(showcase::encoding_from_content_type(std::string("text/html; charset=\xC3\xA9")), "UTF-8");
  // The replacement encoding decodes nothing: the whole input becomes a single U+FFFD.
  EXPECT_EQ(showcase::decode_as("replacement", "abc"), "\xEF\xBF\xBD");
  // The bytes 41 00 00 D8 are "A" and the lone high surrogate D800. The length is passed because
  // the literal holds zero bytes.
  EXPECT_EQ(showcase::decode_as("UTF-16LE", std::string("A\0\0\xD8", 4)), "A\xEF\xBF\xBD");
  // A four-byte sequence cut after three valid bytes gives one U+FFFD. In the next case A0 may not
  // follow ED, as that would encode a surrogate, so each of the three bytes is replaced
  // separately.
  EXPECT_EQ(showcase::decode_as("UTF-8", "\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(showcase::decode_as("UTF-8", "\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Waiting for a worker counts against the fetch's time, and only so many
// fetches may wait.
TEST(Fetcher, BoundsTheWaitForAWorker) {
  // Set on the server's side and polled from the io thread, hence atomic. Declared before the
  // server so that it outlives the handler that refers to it.
  std::atomic<bool> held{false};  // the one worker is on the first fetch
  PageServer server;
  server.on("/hold", [&held](boost::asio::ip::tcp::socket& s, const std::atomic<bool>& stopping) {
    held = true;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>x";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(head), ec);
    // Holds for up to 4 seconds, twice the fetch's time-out, so the first fetch cannot end by the
    // server closing.
    for (int i = 0; i < 40 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  showcase::FetchSettings settings;
  settings.timeout = std::chrono::milliseconds(2000);
  settings.workers = 1;
  // With one worker and one waiting place, two fetches fill the fetcher and the third has no room.
  settings.max_waiting = 1;
  settings.policy = *showcase::AddressPolicy::parse("127.0.0.1/32");
  showcase::Fetcher fetcher(settings);

  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> took(3);
  // Starts as true, so a fetch that never reports shows up in the comparison below.
  std::vector<bool> got(3, true);
  // All three coroutines run on the one thread inside io.run(). The later two step back once so
  // that the first submits its fetch before they poll. Their polling blocks that thread, which
  // works because held is set from elsewhere. The index is captured by value, as the loop variable
  // changes before the coroutines run.
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          // The first takes the worker; once it has, the second waits and
          // the third, submitted after it, is refused.
          if (i > 0) co_await boost::asio::post(io, boost::asio::use_awaitable);
          while (i > 0 && !held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          auto page = co_await fetcher.fetch(server.url("/hold"));
          got[i] = page.has_value();
          // Measured from the common start, not from each submission.
          took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(got, (std::vector<bool>{false, false, false}));
  EXPECT_GE(took[0].count(), 1900);  // the held page ends at the time-out
  // If waiting did not count, the second fetch would get the worker at about 2000 ms and could
  // hold it for 2000 more, ending near 4000. The bound of 3200 rules that out.
  EXPECT_LT(took[1].count(), 3200);  // its wait used its time: no second full bound
  // Well under the 2000 ms time-out, so the third cannot have waited its time out in the queue.
  EXPECT_LT(took[2].count(), 1500);  // refused at once
}
