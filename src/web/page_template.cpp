/*
 * Turns a base layout and a page file into one parsed mustache template and fills it with JSON
 * data. Loading stats both files, reads them, checks each alone and splices the page into the
 * base; the template and the stats are kept together behind one mutex. Each render converts its
 * data, stats the files again and, under the mutex, rebuilds the template if either stat differs.
 * A failed first load is returned to the caller, while a failed reload leaves the old template in
 * use.
 */
#include "web/page_template.h"

#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "web/file_cache.h"

namespace quenlark {

namespace mustache = kainjow::mustache;

namespace {

// An empty file gives empty text, not an error: copying no characters marks `out` as failed, but
// only `in` is looked at.
Result<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("read " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + file.string() + ": read failed");
  return out.str();
}

// Both files pass through here alone before they are joined, so a section opened in the base and
// closed in the page is refused, although the joined text would parse.
Result<void> CheckParses(const std::string& text, const std::filesystem::path& file) {
  mustache::mustache parsed(text);
  if (!parsed.is_valid()) return Fail("parse " + file.filename().string() + ": " + parsed.error_message());
  return {};
}

mustache::data ToData(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      mustache::data out(mustache::data::type::object);
      for (const auto& [key, item] : value.items()) out.set(key, ToData(item));
      return out;
    }
    case Json::value_t::array: {
      mustache::data out(mustache::data::type::list);
      for (const auto& item : value) out.push_back(ToData(item));
      return out;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // The engine opens a section for any string, even an empty one; empty text must become false
      // for a section on it to stay closed.
      return text.empty() ? mustache::data(false) : mustache::data(text);
    }
    case Json::value_t::boolean:
      return mustache::data(value.get<bool>());
    // Numbers go in as text, so a section on 0 still opens: the engine sees "0", not false.
    case Json::value_t::number_integer:
      return mustache::data(std::to_string(value.get<int64_t>()));
    // Kept apart from the signed case, because a value above 9223372036854775807 would turn
    // negative if read as int64_t.
    case Json::value_t::number_unsigned:
      return mustache::data(std::to_string(value.get<uint64_t>()));
    case Json::value_t::number_float: {
      std::string text;
      AppendJsonNumber(text, value.get<double>());
      return mustache::data(text);
    }
    default:
      return mustache::data(false);
  }
}

// The two files joined into one template, parsed.
Result<std::unique_ptr<mustache::mustache>> Parse(const std::filesystem::path& base,
                                                  const std::filesystem::path& page) {
  const std::string base_text = QL_TRY(ReadText(base));
  const std::string page_text = QL_TRY(ReadText(page));
  QL_CHECK(CheckParses(base_text, base));
  QL_CHECK(CheckParses(page_text, page));

  static const std::regex kPageTag(R"(\{\{>\s*page\s*\}\})");
  std::smatch tag;
  // Only the first tag is replaced. With base "A{{> page }}B" and page "x", the prefix "A" and the
  // suffix "B" give "AxB". `tag` points into base_text, which must stay alive and unchanged until
  // the join.
  if (!std::regex_search(base_text, tag, kPageTag)) {
    return Fail(base.filename().string() + " does not include the page ({{>page}})");
  }
  auto joined = std::make_unique<mustache::mustache>(tag.prefix().str() + page_text + tag.suffix().str());
  if (!joined->is_valid()) return Fail("parse " + page.filename().string() + ": " + joined->error_message());
  return joined;
}

// What the two files' stats say; a file that cannot be stat'ed counts as
// changed, so that its return is noticed.
using Stamps = std::array<std::optional<web::FileStamp>, 2>;

// Two empty stamps compare equal, so a file that stays missing causes one reload attempt, not one
// per render; once it is back, its stamp differs from the empty one and causes the next.
Stamps StampsOf(const std::filesystem::path& base, const std::filesystem::path& page) {
  return {web::StampOf(base.c_str()), web::StampOf(page.c_str())};
}

}  // namespace

struct PageTemplate::Impl {
  std::filesystem::path base;
  std::filesystem::path page;
  // The engine's render is not const; one render at a time per page.
  Mutex mu;
  // Set by Load before the object is handed out and replaced only by a successful parse, so Render
  // never finds it null.
  std::unique_ptr<mustache::mustache> tmpl QL_GUARDED_BY(mu);
  Stamps stamps QL_GUARDED_BY(mu);  // of the files `tmpl` was last (tried to be) read from
};

PageTemplate::PageTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageTemplate::~PageTemplate() = default;

Result<std::unique_ptr<PageTemplate>> PageTemplate::Load(const std::filesystem::path& base,
                                                         const std::filesystem::path& page) {
  // Stamped before reading: a change while reading is read again at the next render.
  Stamps stamps = StampsOf(base, page);
  auto tmpl = QL_TRY(Parse(base, page));
  auto impl = std::make_unique<Impl>();
  impl->base = base;
  impl->page = page;
  {
    // No other thread can reach `impl` yet; the lock is taken because both fields are declared as
    // guarded by `mu`.
    MutexLock lock(impl->mu);
    impl->tmpl = std::move(tmpl);
    impl->stamps = stamps;
  }
  return std::unique_ptr<PageTemplate>(new PageTemplate(std::move(impl)));
}

Result<void> PageTemplate::Check(const std::filesystem::path& file) {
  const std::string text = QL_TRY(ReadText(file));
  return CheckParses(text, file);
}

Result<std::string> PageTemplate::Render(const Json& data) const {
  const mustache::data context = ToData(data);
  // Taken before waiting for the lock, so a thread that gets in late may bring older stamps than
  // those stored. That only costs another reload; a change is not missed.
  const Stamps now = StampsOf(impl_->base, impl_->page);
  MutexLock lock(impl_->mu);
  if (now != impl_->stamps) {
    // Tried once per change; a page that no longer loads keeps its last
    // good version, so the customers still see a page.
    impl_->stamps = now;
    // The new template is complete before it replaces the old one. Parsing happens under the lock,
    // so other renders of this page wait for it.
    if (auto fresh = Parse(impl_->base, impl_->page)) {
      impl_->tmpl = std::move(*fresh);
    } else {
      DefaultLog().Warn("page template: reload failed, keeping the loaded page",
                        {{"page", impl_->page.string()}, {"error", fresh.error().message()}});
    }
  }
  std::string out;
  impl_->tmpl->render(context, [&out](const std::string& piece) { out += piece; });
  // A failure while rendering shows in the template's state after the call; `out` may then hold
  // part of a page and is dropped.
  if (!impl_->tmpl->is_valid()) return Fail(impl_->tmpl->error_message());
  return out;
}

}  // namespace quenlark
