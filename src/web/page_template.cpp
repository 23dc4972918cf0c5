#include "web/page_template.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "core/thread_annotations.h"

namespace quenlark {

namespace mustache = kainjow::mustache;

namespace {

Result<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("read " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + file.string() + ": read failed");
  return out.str();
}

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
      return text.empty() ? mustache::data(false) : mustache::data(text);
    }
    case Json::value_t::boolean:
      return mustache::data(value.get<bool>());
    case Json::value_t::number_integer:
      return mustache::data(std::to_string(value.get<int64_t>()));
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

}  // namespace

struct PageTemplate::Impl {
  explicit Impl(const std::string& text) : tmpl(text) {}
  // The engine's render is not const; one render at a time per page.
  mutable Mutex mu;
  mutable mustache::mustache tmpl GUARDED_BY(mu);
};

PageTemplate::PageTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageTemplate::~PageTemplate() = default;

Result<std::unique_ptr<PageTemplate>> PageTemplate::Load(const std::filesystem::path& base,
                                                         const std::filesystem::path& page) {
  const std::string base_text = QL_TRY(ReadText(base));
  const std::string page_text = QL_TRY(ReadText(page));
  QL_CHECK(CheckParses(base_text, base));
  QL_CHECK(CheckParses(page_text, page));

  static const std::regex kPageTag(R"(\{\{>\s*page\s*\}\})");
  std::smatch tag;
  if (!std::regex_search(base_text, tag, kPageTag)) {
    return Fail(base.filename().string() + " does not include the page ({{>page}})");
  }
  const std::string joined = tag.prefix().str() + page_text + tag.suffix().str();
  auto impl = std::make_unique<Impl>(joined);
  {
    MutexLock lock(impl->mu);
    if (!impl->tmpl.is_valid()) return Fail("parse " + page.filename().string() + ": " + impl->tmpl.error_message());
  }
  return std::unique_ptr<PageTemplate>(new PageTemplate(std::move(impl)));
}

Result<void> PageTemplate::Check(const std::filesystem::path& file) {
  const std::string text = QL_TRY(ReadText(file));
  return CheckParses(text, file);
}

Result<std::string> PageTemplate::Render(const Json& data) const {
  const mustache::data context = ToData(data);
  MutexLock lock(impl_->mu);
  std::string out;
  impl_->tmpl.render(context, [&out](const std::string& piece) { out += piece; });
  if (!impl_->tmpl.is_valid()) return Fail(impl_->tmpl.error_message());
  return out;
}

}  // namespace quenlark
