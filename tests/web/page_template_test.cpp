// A page template follows its files on disk: parsed once, read again when
// the base or the page changes, and a change that no longer parses keeps
// the last good page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "web/page_template.h"

namespace quenlark {
namespace {

using quenlark::testing::LogCapture;
using quenlark::testing::TempDir;

TEST(PageTemplateTest, FollowsItsFilesOnDisk) {
  namespace fs = std::filesystem;
  TempDir d;
  LogCapture logs;
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  int edits = 0;
  // Each edit a second later than the one before: equal sizes still differ in time.
  const auto write = [&](const char* name, std::string_view text) {
    d.Write(name, text);
    fs::last_write_time(d.path() / name, start + std::chrono::seconds(++edits));
  };
  write("base.html", "<html>{{>page}}</html>");
  write("page.html", "<p>{{Name}}</p>");
  auto loaded = PageTemplate::Load(d.path() / "base.html", d.path() / "page.html");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const PageTemplate& page = **loaded;

  struct Step {
    std::string name;
    std::function<void()> change;
    std::string rendered;
    bool warned;
  };
  const Step steps[] = {
      {"as loaded", [] {}, "<html><p>A&amp;B</p></html>", false},
      {"page edited, same size", [&] { write("page.html", "<b>{{Name}}</b>"); }, "<html><b>A&amp;B</b></html>", false},
      {"base edited", [&] { write("base.html", "<body>{{>page}}</body>"); }, "<body><b>A&amp;B</b></body>", false},
      {"page broken", [&] { write("page.html", "<i>{{#Name}}</i>"); }, "<body><b>A&amp;B</b></body>", true},
      {"still broken", [] {}, "<body><b>A&amp;B</b></body>", false},
      {"page removed", [&] { fs::remove(d.path() / "page.html"); }, "<body><b>A&amp;B</b></body>", true},
      {"page back", [&] { write("page.html", "<i>{{Name}}</i>"); }, "<body><i>A&amp;B</i></body>", false},
  };
  size_t warnings = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto html = page.Render(SortedDict({{"Name", "A&B"}}));
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_EQ(*html, step.rendered);
    // One warning per change that fails, not one per render.
    size_t now = 0;
    for (const auto& line : logs.Lines()) now += line.find("page template: reload failed") != std::string::npos;
    EXPECT_EQ(now, warnings + (step.warned ? 1 : 0)) << logs.All();
    warnings = now;
  }
}

}  // namespace
}  // namespace quenlark
