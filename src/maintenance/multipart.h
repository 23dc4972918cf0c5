// The uploaded file of one field of a multipart/form-data body.
#pragma once

#include <optional>
#include <string_view>

namespace quenlark::maintenance {

// The content of the part named `field` that carries a file name (an
// uploaded file, not a plain value), as a view into `body`. nullopt when the
// content type has no boundary, the body is not well-formed up to that
// part, or no such part exists.
std::optional<std::string_view> MultipartFile(std::string_view content_type, std::string_view body,
                                              std::string_view field);

// The value of parameter `name` of a header value such as
// `form-data; name="backup"; filename="b.tar.gz"` (quotes removed, \-escapes
// resolved); nullopt when absent. Parameter names compare without case.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace quenlark::maintenance
