// One page as a template set: a base layout ("base.html") and the page file,
// both mustache; the portal's pages and the setup page share it. The base is
// the template that is executed; it includes the page where the tag
// {{>page}} stands. The two are joined and parsed once at load, so a request
// only renders (after a stat of each file), never parses. When either file
// changes on disk (size or modification time), the next render reads and
// parses both again; if they no longer load, the error is logged (Warn
// "page template: reload failed, keeping the loaded page") once per change
// and the last good page stays. `{{name}}` inserts a value HTML-escaped.
//
// Page data is given as JSON and handed to the engine as: objects and lists
// as they are, text as text (empty text counts as false in sections, as it
// renders nothing anyway), numbers in their shortest decimal form, booleans
// as booleans, null as false.
//
// Thread-safety: Render may be called from any number of threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "core/result.h"

namespace quenlark {

class PageTemplate {
 public:
  // Reads and parses `base` and `page`. Errors: "read <file>: <cause>",
  // "parse <file name>: <cause>", "<base file name> does not include the page
  // ({{>page}})".
  [[nodiscard]] static Result<std::unique_ptr<PageTemplate>> Load(const std::filesystem::path& base,
                                                                   const std::filesystem::path& page);
  // Reads and parses one template file on its own, for callers that report
  // a bad base apart from a bad page. Errors as Load: "read <file>: <cause>",
  // "parse <file name>: <cause>".
  [[nodiscard]] static Result<void> Check(const std::filesystem::path& file);

  ~PageTemplate();

  // The whole page, or the engine's error.
  [[nodiscard]] Result<std::string> Render(const Json& data) const;

 private:
  struct Impl;
  explicit PageTemplate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlark
