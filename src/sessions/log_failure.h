// The session manager's one way of reporting a failed step that does not end
// the operation: an Error line with the client's MAC and the cause.
#pragma once

#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/result.h"

namespace quenlark {

template <class T>
void LogIfFailed(const Result<T>& result, std::string_view message, const std::string& mac) {
  if (!result) DefaultLog().Repeated(LogLevel::kError, message, {{"mac", mac}, {"error", result.error().message()}});
}

}  // namespace quenlark
