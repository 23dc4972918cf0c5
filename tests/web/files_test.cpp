// Static files and the admin application served from a temporary directory:
// cache rules, the application fallback, refusals, conditional requests,
// byte ranges, streamed large files, files kept in memory following the disk,
// and gzip by Accept-Encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "support/temp_dir.h"
#include "web/files.h"
#include "web/gzip.h"
#include "web_test_util.h"

namespace quenlark::web {
namespace {

using quenlark::testing::MakeRequest;
using quenlark::testing::TempDir;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Serves requests straight through StaticFiles and AdminAppFiles over a directory filled anew for
// each test, and compares status, headers and body. The same server objects answer all requests of
// one test, so a file kept in memory by an earlier request is still there for the next, which the
// tests on changed files depend on. BodyOf hides whether an answer was held in memory or streamed.
// One test leaves the servers aside and calls FileCache directly, to see when it trusts a kept
// file without asking the disk.
constexpr const char* kOneYear = "public, max-age=31536000, immutable";

// Collects a streamed body.
struct StringWriter : BodyWriter {
  std::string bytes;
  // Reports success for each chunk, so the sender runs to its end.
  Result<void> Write(std::string_view chunk) override {
    bytes.append(chunk);
    return {};
  }
};

// A response carries its bytes either in body or through a stream function. Tests that compare
// content go through here, so that the size at which serving changes from one to the other does
// not matter to them.
std::string BodyOf(const Response& res) {
  if (!res.stream()) return res.body;
  StringWriter out;
  res.stream()(out);
  return out.bytes;
}

class FilesTest : public ::testing::Test {
 protected:
  // Both servers are built on paths that do not exist yet; the directories appear with the writes
  // below, before the first request.
  FilesTest() : static_files_(dir_.path() / "static"), admin_files_(dir_.path() / "dist") {
    dir_.Write("static/img/logo.png", "PNGDATA");
    dir_.Write("static/data.json", "{}");
    dir_.Write("static/app.js", "js();");
    dir_.Write("static/digits.txt", "0123456789");
    dir_.Write("static/sub/<x>.txt", "x");
    dir_.Write("dist/index.html", "<html>app</html>");
    dir_.Write("dist/assets/app.js", "app();");
    dir_.Write("dist/assets/app.css", "body{}");
    // A fixed modification time, for the conditional requests.
    std::filesystem::last_write_time(dir_.path() / "static/digits.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  }

  // Builds a new request and response at each call but uses the fixture's one server, so calls
  // within a test share whatever it keeps.
  Response Static(std::string target, HeaderList headers = {}) {
    Request req = MakeRequest("GET", std::move(target), headers);
    Response res;
    static_files_.Serve(req, res);
    return res;
  }
  Response Admin(std::string target, HeaderList headers = {}) {
    Request req = MakeRequest("GET", std::move(target), headers);
    Response res;
    admin_files_.Serve(req, res);
    return res;
  }

  // Must stay declared before the two servers: members are initialised in declaration order, and
  // both take their root from this directory's path.
  TempDir dir_;
  StaticFiles static_files_;
  AdminAppFiles admin_files_;
};

TEST_F(FilesTest, StaticCacheRulesByEnding) {
  struct Case {
    std::string target;
    int status;
    std::string cache;
    std::string type;
    std::string body;
  };
  // The lifetime follows the ending alone: 2592000 seconds is 30 days for images, 86400 is one day
  // for JSON, and scripts and style sheets get a year.
  const Case cases[] = {
      {"/static/img/logo.png", 200, "public, max-age=2592000", "image/png", "PNGDATA"},
      {"/static/data.json", 200, "public, max-age=86400", "application/json", "{}"},
      {"/static/app.js", 200, kOneYear, "text/javascript; charset=utf-8", "js();"},
      // Set before the lookup: a miss carries it too.
      {"/static/missing.png", 404, "public, max-age=2592000", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/missing.css", 404, kOneYear, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = Static(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.cache);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(BodyOf(res), c.body);
  }
}

TEST_F(FilesTest, StaticDirectoriesRedirectAndAreNeverListed) {
  // Without the final slash a browser would resolve relative links against /static/ instead of the
  // directory itself.
  Response res = Static("/static/sub");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "/static/sub/");

  // Anyone on the LAN could otherwise see every file kept there.
  for (const char* dir : {"/static/sub/", "/static/"}) {
    res = Static(dir);
    EXPECT_EQ(res.status, 404) << dir;
    EXPECT_EQ(res.body, "404 page not found\n") << dir;
  }

  // The fixture has no index.html in this directory, so the redirect comes from the name alone,
  // before any lookup. The query must survive it.
  res = Static("/static/sub/index.html?v=1");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "/static/sub/?v=1");
}

TEST_F(FilesTest, AdminApplicationFallsBackToIndex) {
  struct Case {
    std::string target;
    std::string cache;
    std::string body;
  };
  // A path that is no file gets the application with status 200, so that its own routes, such as
  // sessions/42, can be opened directly. That page must be revalidated each time, because it names
  // the assets, which browsers keep for a year. The asset rule is not applied to the fallback: a
  // missing script under assets also answers no-cache, or the page would be stored for a year
  // under the script's address.
  const Case cases[] = {
      {"/admin/", "no-cache", "<html>app</html>"},
      {"/admin/sessions/42", "no-cache", "<html>app</html>"},
      {"/admin/assets", "no-cache", "<html>app</html>"},         // a directory
      {"/admin/assets/gone.js", "no-cache", "<html>app</html>"},  // missing file
      {"/admin/assets/app.js", kOneYear, "app();"},
      {"/admin/assets/app.css", kOneYear, "body{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = Admin(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.cache);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(FilesTest, AdminRefusesEscapesAndMissingIndex) {
  // The first target leads from dist to static/app.js, a file that does exist, so a 404 there is a
  // refusal and not a failed lookup. In the last one the part after /admin/ is an absolute path,
  // which std::filesystem would let replace the root when joined. None of them may fall back to
  // the application page either.
  for (const char* target : {"/admin/../static/app.js", "/admin/..", "/admin/a/../../x", "/admin//etc/passwd"}) {
    SCOPED_TRACE(target);
    const Response res = Admin(target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  // Without its index the application has nothing to fall back to, while an asset that is present
  // does not depend on it.
  std::filesystem::remove(dir_.path() / "dist/index.html");
  EXPECT_EQ(Admin("/admin/").status, 404);
  EXPECT_EQ(Admin("/admin/assets/app.js").status, 200);
}

TEST_F(FilesTest, ConditionalRequests) {
  // The validators are learned from a plain answer first, as both depend on the file written for
  // this run.
  const Response first = Static("/static/digits.txt");
  ASSERT_EQ(first.status, 200);
  const std::string modified(first.headers.Get("Last-Modified"));
  const std::string etag(first.headers.Get("ETag"));
  ASSERT_FALSE(modified.empty());
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  // The file is 48 hours old, so the current time counts as later. If-None-Match compares weakly,
  // looks through the whole list, and decides alone when a date is sent too: the other tag gives
  // 200 although the date by itself would give 304. A date that cannot be read is ignored. The two
  // preconditions of the last rows answer 412 instead.
  const Case cases[] = {
      {"same date", {{"If-Modified-Since", modified}}, 304},
      {"later date", {{"If-Modified-Since", HttpDate(std::time(nullptr))}}, 304},
      {"earlier date", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200},
      {"unparsable date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"matching tag", {{"If-None-Match", etag}}, 304},
      {"weak matching tag", {{"If-None-Match", "\"zzz\", W/" + etag}}, 304},
      {"other tag wins over date", {{"If-None-Match", "\"zzz\""}, {"If-Modified-Since", modified}}, 200},
      {"if-match fails", {{"If-Match", "\"zzz\""}}, 412},
      {"if-unmodified-since fails", {{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response res = Static("/static/digits.txt", c.headers);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.headers.Has("Content-Type"));
      // The tag is repeated so that the client can match the 304 with the copy it holds.
      EXPECT_EQ(res.headers.Get("ETag"), etag);
    }
  }
}

TEST_F(FilesTest, ByteRanges) {
  // Copied into a string because the response it is read from is gone at the end of this
  // statement.
  const std::string etag(Static("/static/digits.txt").headers.Get("ETag"));
  struct Case {
    std::string range;
    HeaderList extra;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends are inclusive and the file has ten bytes, at positions 0 to 9. So 0-3 is four bytes,
  // -3 is the last three (7 to 9), and 5-100 is cut back to 5-9. A start of 20 lies past the end
  // and answers 416 with the size alone, as does an unknown unit. An If-Range tag that no longer
  // matches drops the range: the whole file comes with 200 and no Content-Range.
  const Case cases[] = {
      {"bytes=0-3", {}, 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", {}, 206, "bytes 7-9/10", "789"},
      {"bytes=-3", {}, 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", {}, 206, "bytes 5-9/10", "56789"},
      {"bytes=20-", {}, 416, "bytes */10", ""},
      {"lines=1-2", {}, 416, "bytes */10", ""},
      {"bytes=0-3", {{"If-Range", "\"old\""}}, 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    HeaderList headers = c.extra;
    headers.emplace_back("Range", c.range);
    const Response res = Static("/static/digits.txt", headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
    // The empty body in the 416 rows is only a filler and is not compared.
    if (c.status != 416) {
      EXPECT_EQ(BodyOf(res), c.body);
    }
  }
  // The current tag keeps the range.
  EXPECT_EQ(Static("/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", etag}}).status, 206);
}

TEST_F(FilesTest, SeveralRangesAreMultipart) {
  const Response res = Static("/static/digits.txt", {{"Range", "bytes=0-1,8-9"}});
  ASSERT_EQ(res.status, 206);
  const std::string type(res.headers.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is the server's choice, so the expected body is built around the one it
  // announced.
  const std::string boundary = type.substr(type.find('=') + 1);
  // The first delimiter opens the body with no line break before it. Each later one begins with
  // the break that ends the part above, and the closing one has two more dashes. Content-Length
  // below counts all of this, not just the four bytes of content.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                               "\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                               "\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(res.body, expected);
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(expected.size()));
}

TEST_F(FilesTest, LargeFilesAreStreamedWhole) {
  std::string big;
  // Counting numbers make the content differ along the file, so a chunk lost, repeated or out of
  // place shows up in the comparison. The loop stops just past 1536000 bytes.
  for (int i = 0; big.size() < 1500 * 1024; ++i) big += std::to_string(i) + ",";
  dir_.Write("static/big.bin", big);
  const Response res = Static("/static/big.bin");
  ASSERT_EQ(res.status, 200);
  // Makes sure the file is large enough to be streamed; otherwise the rest would test the
  // in-memory path again.
  ASSERT_TRUE(static_cast<bool>(res.stream()));
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(BodyOf(res), big);

  // A suffix range must start at the right offset within the large file, not just stop early.
  const Response tail = Static("/static/big.bin", {{"Range", "bytes=-400000"}});
  ASSERT_EQ(tail.status, 206);
  EXPECT_EQ(BodyOf(tail), big.substr(big.size() - 400000));

  // Not kept: read from the disk as it is at each request.
  std::string changed = big;
  // Five characters replace five, so the size stays the same and cannot give the change away.
  changed.replace(0, 5, "fresh");
  dir_.Write("static/big.bin", changed);
  EXPECT_EQ(BodyOf(Static("/static/big.bin")), changed);
}

// A kept file is the file on disk: any change (time, size, a new file
// renamed over it, its directory replaced) brings the new content with new
// validators at the very next request, and a deleted file is gone at once.
// Each step asks twice more (a validation, then a plain request), so that
// the kept file is also answered without a stat when the change comes.
TEST_F(FilesTest, KeptFilesFollowTheDisk) {
  namespace fs = std::filesystem;
  const fs::path file = dir_.path() / "static/page.txt";
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The time is set after the content, because writing the file moves its time to now.
  const auto write = [&](std::string_view text, fs::file_time_type mtime) {
    dir_.Write("static/page.txt", text);
    fs::last_write_time(file, mtime);
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    int status;
    std::string body;
  };
  // The steps run in order, each on the disk as the one before left it. The first two versions are
  // both 11 characters long, so only the time tells them apart; the third is 13 long with an
  // unchanged time, so only the size does. Version four returns with the time of the first read,
  // and version six is older than the file it replaces, so a change must be noticed whichever way
  // the time moves.
  const Step steps[] = {
      {"first read", [&] { write("version one", when); }, 200, "version one"},
      {"read again, unchanged", [] {}, 200, "version one"},
      {"same size, later time", [&] { write("version two", when + std::chrono::hours(1)); }, 200, "version two"},
      {"other size, same time", [&] { write("version three", when + std::chrono::hours(1)); }, 200, "version three"},
      {"deleted", [&] { fs::remove(file); }, 404, "404 page not found\n"},
      {"back again", [&] { write("version four", when); }, 200, "version four"},
      {"a new file renamed over it",
       [&] {
         // The new file is completed under another name, time included, so that the rename is the
         // only change made to the served path.
         dir_.Write("static/page.new", "version five");
         fs::last_write_time(dir_.path() / "static/page.new", when + std::chrono::hours(3));
         fs::rename(dir_.path() / "static/page.new", file);
       },
       200, "version five"},
      {"its directory replaced",
       [&] {
         // The old directory lives on under its new name, so anything still tied to it would go on
         // seeing version five. The write then creates a new static directory in its place.
         fs::rename(dir_.path() / "static", dir_.path() / "static.old");
         write("version six", when + std::chrono::hours(2));
       },
       200, "version six"},
  };
  std::set<std::string> tags;
  std::string last_tag;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Response res = Static("/static/page.txt");
    EXPECT_EQ(res.status, step.status);
    EXPECT_EQ(BodyOf(res), step.body);
    // A 404 has no tag to follow. The tag from before the deletion stays in last_tag, so the file
    // that comes back is checked as a new one.
    if (step.status != 200) continue;
    const std::string tag(res.headers.Get("ETag"));
    // A new content never carries a tag seen before; the same one keeps its tag.
    if (tag != last_tag) {
      EXPECT_TRUE(tags.insert(tag).second) << tag;
    }
    last_tag = tag;
    EXPECT_EQ(Static("/static/page.txt", {{"If-None-Match", tag}}).status, 304);
    EXPECT_EQ(BodyOf(Static("/static/page.txt")), step.body);
  }
  // Eight steps, less the unchanged read and the deletion, leave six different contents.
  EXPECT_EQ(tags.size(), 6u);
}

// The cache answers without a stat only what a stat matched while the
// file's directory was watched, and drops a file as soon as the kernel
// announces a change of it (here: a write, then a touch).
TEST_F(FilesTest, KeptFilesNeedNoStatUntilTheirDirectoryAnnouncesAChange) {
  const std::string path = dir_.Write("watched/page.txt", "first");
  FileCache cache;
  const auto stamp = StampOf(path.c_str());
  ASSERT_TRUE(stamp);
  // Keeping a file does not yet make it trusted. The calls below follow the required order: Keep,
  // then a Find with a matching stamp, and only then does FindUnchanged answer.
  ASSERT_TRUE(cache.Keep(path, *stamp, "first", true));
  EXPECT_EQ(cache.FindUnchanged(path), nullptr) << "it may have changed between its read and the watch";
  ASSERT_NE(cache.Find(path, *stamp), nullptr);
  const auto kept = cache.FindUnchanged(path);
  ASSERT_NE(kept, nullptr) << "a stat matched it under the watch";
  EXPECT_EQ(kept->body, "first");

  // The same bytes written again, and its time set back: a stat could not
  // tell, the announcement does.
  const auto written = std::filesystem::last_write_time(path);
  dir_.Write("watched/page.txt", "first");
  std::filesystem::last_write_time(path, written);
  // Guards the premise: had the stamp changed, the Find below would miss for that reason and prove
  // nothing about the announcement.
  ASSERT_EQ(StampOf(path.c_str()), stamp);
  EXPECT_EQ(cache.FindUnchanged(path), nullptr);
  EXPECT_EQ(cache.Find(path, *stamp), nullptr) << "dropped, not merely distrusted";

  // A dropped file can be kept again, and has to earn its trust from the start with a new Find.
  const auto again = StampOf(path.c_str());
  ASSERT_TRUE(again);
  ASSERT_TRUE(cache.Keep(path, *again, "first", true));
  ASSERT_NE(cache.Find(path, *again), nullptr);
  ASSERT_NE(cache.FindUnchanged(path), nullptr);
  // Only the time changes here, with no write, and that is enough to end the trust.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(cache.FindUnchanged(path), nullptr);
}

TEST_F(FilesTest, GzipByAcceptEncoding) {
  std::string css;
  // Over 4096 bytes of nearly identical lines, so that gzip clearly gains.
  for (int i = 0; css.size() < 4096; ++i) css += ".rule-" + std::to_string(i) + " { color: red; }\n";
  dir_.Write("static/site.css", css);
  const std::string plain_tag(Static("/static/site.css").headers.Get("ETag"));
  const std::string gzip_tag(Static("/static/site.css", {{"Accept-Encoding", "gzip"}}).headers.Get("ETag"));
  ASSERT_NE(plain_tag, gzip_tag);
  // The suffix goes inside the quotes: the closing quote is cut off and put back after -gzip, so
  // "abc" would become "abc-gzip".
  EXPECT_EQ(gzip_tag, plain_tag.substr(0, plain_tag.size() - 1) + "-gzip\"");

  struct Case {
    std::string name;
    HeaderList headers;
    int status;
    bool gzip;
  };
  // A quality of zero refuses gzip in either spelling, and any other value accepts it, even 0.1
  // listed behind br. A star stands for gzip unless gzip is itself named with zero. Ranges are cut
  // from the plain bytes and carry the plain tag. A tag validates its own variant only, so each
  // tag sent with a request for the other variant gets a full 200.
  const Case cases[] = {
      {"no Accept-Encoding", {}, 200, false},
      {"gzip", {{"Accept-Encoding", "gzip"}}, 200, true},
      {"letter case", {{"Accept-Encoding", "deflate, GZip"}}, 200, true},
      {"x-gzip", {{"Accept-Encoding", "x-gzip"}}, 200, true},
      {"gzip refused", {{"Accept-Encoding", "gzip;q=0"}}, 200, false},
      {"gzip refused, long form", {{"Accept-Encoding", "deflate, gzip ; q=0.000"}}, 200, false},
      {"gzip at low quality", {{"Accept-Encoding", "br, gzip;q=0.1"}}, 200, true},
      {"anything", {{"Accept-Encoding", "*"}}, 200, true},
      {"anything but gzip", {{"Accept-Encoding", "*, gzip;q=0"}}, 200, false},
      {"nothing", {{"Accept-Encoding", "*;q=0"}}, 200, false},
      {"br only", {{"Accept-Encoding", "br"}}, 200, false},
      {"identity only", {{"Accept-Encoding", "identity"}}, 200, false},
      {"a range gets the file's bytes", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}}, 206, false},
      {"gzip tag, gzip asked", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzip_tag}}, 304, true},
      {"gzip tag, plain asked", {{"If-None-Match", gzip_tag}}, 200, false},
      {"plain tag, gzip asked", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain_tag}}, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response res = Static("/static/site.css", c.headers);
    EXPECT_EQ(res.status, c.status);
    // Plain answers, ranges and 304 carry it too, exactly once; otherwise a shared cache could
    // hand one client's variant to another that cannot read it.
    EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string_view>{"Accept-Encoding"});
    EXPECT_EQ(res.headers.Get("ETag"), c.gzip ? gzip_tag : plain_tag);
    if (c.status == 304) continue;
    EXPECT_EQ(res.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/css; charset=utf-8");
    // The length is that of the bytes sent, so for gzip it is the compressed size.
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
    if (c.status == 206) {
      EXPECT_EQ(res.body, css.substr(0, 10));
    } else if (c.gzip) {
      EXPECT_LT(res.body.size(), css.size());
      auto inflated = Gunzip(res.body);
      ASSERT_TRUE(inflated) << inflated.error().message();
      EXPECT_EQ(*inflated, css);
    } else {
      EXPECT_EQ(res.body, css);
    }
  }
}

// Only a variant that gains is kept: tiny files and images go as they are,
// without Vary.
TEST_F(FilesTest, NoGzipWhereItGainsNothing) {
  std::string noise;
  for (uint32_t x = 12345; noise.size() < 4096;) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run. The top byte
    // is used because the low bits of such a generator repeat after short cycles, which gzip could
    // exploit.
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  dir_.Write("static/noise.txt", noise);
  for (const char* target : {"/static/app.js", "/static/img/logo.png", "/static/noise.txt"}) {
    SCOPED_TRACE(target);
    const Response res = Static(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.headers.Has("Content-Encoding"));
    // With no second variant the answer does not depend on Accept-Encoding, and naming it would
    // only split caches.
    EXPECT_FALSE(res.headers.Has("Vary"));
  }
}

}  // namespace
}  // namespace quenlark::web
