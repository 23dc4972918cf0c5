#include <cstdio>
#include <cstdlib>

#include "core/shared_library.h"
#include "maintenance/lib_archive.h"
#include "maintenance/lib_curl.h"

namespace quenlark::maintenance {
namespace {

// Debian's sonames; the same on every architecture the packages are built for.
constexpr char kLibArchive[] = "libarchive.so.13";
constexpr char kLibCurl[] = "libcurl.so.4";

}  // namespace

Result<const LibArchive*> LoadLibArchive() {
  return LoadLibraryOnce<LibArchive>(kLibArchive, [](const SymbolTable& table, LibArchive& api) -> Result<void> {
#define QL_BIND(name) QL_CHECK(table.Bind(api.name, "archive_" #name));
    QL_LIBARCHIVE_FUNCTIONS(QL_BIND)
#undef QL_BIND
    return {};
  });
}

const LibArchive& Ar() {
  auto api = LoadLibArchive();
  if (!api) {
    // A caller skipped LoadLibArchive: a programming error, not a state to run on.
    std::fprintf(stderr, "%s\n", api.error().message().c_str());
    std::abort();
  }
  return **api;
}

Result<const LibCurl*> LoadLibCurl() {
  return LoadLibraryOnce<LibCurl>(kLibCurl, [](const SymbolTable& table, LibCurl& api) -> Result<void> {
#define QL_BIND(name) QL_CHECK(table.Bind(api.name, "curl_" #name));
    QL_LIBCURL_FUNCTIONS(QL_BIND)
#undef QL_BIND
    if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Fail(std::string("load ") + kLibCurl + ": " + api.easy_strerror(rc));
    }
    return {};
  });
}

}  // namespace quenlark::maintenance
