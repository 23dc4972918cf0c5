// libcurl, opened when the first download starts (see core/shared_library.h
// for why not at start). Members are the library's functions without their
// "curl_" prefix: Curl().easy_init() is curl_easy_init().
#pragma once

// The type-checking macros would shadow the members' names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "core/result.h"

namespace quenlark::maintenance {

#define QL_LIBCURL_FUNCTIONS(X)                                                                                    \
  X(easy_cleanup) X(easy_getinfo) X(easy_init) X(easy_perform) X(easy_setopt) X(easy_strerror) X(free)             \
  X(global_init) X(url) X(url_cleanup) X(url_get) X(url_set)

struct LibCurl {
#define QL_LIBCURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QL_LIBCURL_FUNCTIONS(QL_LIBCURL_MEMBER)
#undef QL_LIBCURL_MEMBER
};

// Loads the library and runs its global initialisation, once; every later
// call gives the same answer. Error: "load libcurl.so.4: <cause>".
[[nodiscard]] Result<const LibCurl*> LoadLibCurl();

}  // namespace quenlark::maintenance
