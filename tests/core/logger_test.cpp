/*
 * Pins the exact text a Logger produces as JSON and as plain text, its level filter, its behaviour
 * under several threads and its limit on repeated lines, then the JsonText serializer. The format
 * tests call Format, which returns the line, so their sinks do nothing. The other Logger tests
 * collect what reaches the sink, and the repeat test also passes its own clock, so time moves only
 * when the test moves it.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/json_text.h"
#include "core/thread_annotations.h"

namespace quenlark {
namespace {

TEST(LoggerTest, JsonLineHasTimeLevelMessageThenAttributesInCallOrder) {
  Logger log(LogFormat::kJson, LogLevel::kInfo, [](std::string_view) {});
  const std::string line =
      log.Format(LogLevel::kWarn, "billing: coin <accumulated>",
                 {{"mac", "AA:BB"}, {"total", 5.0}, {"count", 3}, {"ok", true}, {"args", std::vector<std::string>{"a", "b"}}});
  const std::regex shape(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"billing: coin \\u003caccumulated\\u003e","mac":"AA:BB","total":5,"count":3,"ok":true,"args":\["a","b"\]\}\n)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LoggerTest, TextLineHasDateTimeLevelMessageKeyValues) {
  Logger log(LogFormat::kText, LogLevel::kInfo, [](std::string_view) {});
  const std::string line = log.Format(LogLevel::kInfo, "exec failed (ignored)",
                                      {{"cmd", "nft"}, {"args", std::vector<std::string>{"list", "x"}}, {"error", "a b"}, {"n", 2}});
  // Values are quoted only where needed: nft and 2 stay bare, while the list and the error hold a
  // space and get quotes.
  const std::regex shape(
      R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO exec failed \(ignored\) cmd=nft args="\[list x\]" error="a b" n=2\n)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LoggerTest, TextValuesWriteControlBytesAsHexEscapes) {
  Logger log(LogFormat::kText, LogLevel::kInfo, [](std::string_view) {});
  const std::string line = log.Format(LogLevel::kInfo, "m", {{"v", std::string("a\x01\x1f\x7f\"b\xc3\xa9")}});
  // The raw literal holds the backslashes as printed. The last part is an ordinary literal, since
  // \xc3\xa9 must become the two bytes of a UTF-8 letter, which passes unescaped.
  EXPECT_NE(line.find(R"(v="a\x01\x1f\x7f\"b)" "\xc3\xa9\""), std::string::npos) << line;
}

TEST(LoggerTest, LevelsBelowMinimumAreDropped) {
  std::vector<std::string> lines;
  Logger info(LogFormat::kJson, LogLevel::kInfo, [&](std::string_view l) { lines.emplace_back(l); });
  info.Debug("hidden");
  info.Info("shown");
  // The derived logger has a lower minimum but the same sink, so its line lands second in the same
  // vector.
  info.WithLevel(LogLevel::kDebug)->Debug("debug shown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"shown\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"DEBUG\""), std::string::npos);
}

TEST(LoggerTest, LinesStayWholeAcrossThreads) {
  Mutex mu;
  std::string all;
  Logger log(LogFormat::kJson, LogLevel::kInfo, [&](std::string_view l) {
    // The lock covers one sink call only: a line handed over in two pieces could be split by
    // another thread and would fail the parse below.
    MutexLock lock(mu);
    all += l;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  size_t count = 0;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // With exceptions off, a broken line parses to a discarded value instead of throwing.
    EXPECT_FALSE(Json::parse(all.substr(start, end - start), nullptr, false).is_discarded());
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST(JsonTextTest, EscapesOrderAndNumbers) {
  Json record = Json::object();
  record["zeta"] = "<b>&</b>";
  record["alpha"] = 1.0;
  record["mid"] = 0.1;
  EXPECT_EQ(JsonText(record), R"({"zeta":"\u003cb\u003e\u0026\u003c/b\u003e","alpha":1,"mid":0.1})");
  // A plain record keeps the order of insertion, zeta first; SortedDict puts alpha first.
  Json dict = SortedDict({{"zeta", 1}, {"alpha", 100000.0}, {"mid", "a\"b\\\n\x01"}});
  EXPECT_EQ(JsonText(dict), R"({"alpha":100000,"mid":"a\"b\\\n\u0001","zeta":1})");
  EXPECT_EQ(JsonText(Json("\xff\xe2\x80\xa8ok")), R"("\ufffd\u2028ok")");
  EXPECT_EQ(JsonText(Json::parse(R"({"a":[],"b":{},"c":[1,{"d":null}]})"), 2),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}");
}

TEST(LoggerTest, RepeatedLinesAreBoundedPerMessageWithTheirCount) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{};
  Logger log(LogFormat::kText, LogLevel::kInfo, [&](std::string_view line) { lines.emplace_back(line); },
             [&] { return now; });
  // The first call is written with repeated=0, the other 499 are held back.
  for (int i = 0; i < 500; ++i) log.Repeated(LogLevel::kWarn, "http: accept error", {{"error", "too many open files"}});
  // Other lines keep their own pace: another message, other attributes.
  log.Repeated(LogLevel::kError, "exec failed (ignored)", {{"cmd", "nft"}});
  log.Repeated(LogLevel::kWarn, "http: accept error", {{"error", "connection aborted"}});
  log.Repeated(LogLevel::kDebug, "below the level", {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("http: accept error error=\"too many open files\" repeated=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("exec failed (ignored) cmd=nft repeated=0"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("http: accept error error=\"connection aborted\" repeated=0"), std::string::npos) << lines[2];

  // One millisecond short of the interval this call is held back too, making 499 + 1 = 500, the
  // count the next written line reports.
  now += Logger::kRepeatInterval - std::chrono::milliseconds(1);
  log.Repeated(LogLevel::kWarn, "http: accept error", {{"error", "too many open files"}});
  EXPECT_EQ(lines.size(), 3u);
  now += std::chrono::milliseconds(1);
  log.Repeated(LogLevel::kWarn, "http: accept error", {{"error", "too many open files"}});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("repeated=500"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace quenlark
