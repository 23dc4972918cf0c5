// Libraries that only rare work needs (an update's download, a backup) are
// opened on first use instead of at start. Each brings a tree of its own
// dependencies (TLS, LDAP, Kerberos, XML, Unicode, compressors): mapped at
// start they were most of an idle server's resident memory.
//
// An API is a struct of function pointers typed from the library's own
// header, filled by name:
//
//   struct Curl { decltype(&::curl_easy_init) easy_init = nullptr; };
//   SymbolTable table = QL_TRY(OpenSharedLibrary("libcurl.so.4"));
//   QL_CHECK(table.Bind(curl.easy_init, "curl_easy_init"));
//
// Thread-safety: OpenSharedLibrary and Bind may be called from any thread.
// Handles are never closed: the process keeps what it has loaded.
#pragma once

#include <string>

#include "core/result.h"

namespace quenlark {

class SymbolTable {
 public:
  // Error: "load <soname>: no symbol <name>".
  template <class Function>
  [[nodiscard]] Result<void> Bind(Function*& slot, const char* name) const {
    auto address = Find(name);
    if (!address) return std::unexpected(address.error());
    slot = reinterpret_cast<Function*>(*address);
    return {};
  }

 private:
  friend Result<SymbolTable> OpenSharedLibrary(const char* soname);
  SymbolTable(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> Find(const char* name) const;

  void* handle_;
  std::string soname_;
};

// Opens the library by its soname (its symbols kept to itself). Error:
// "load <soname>: <cause>".
[[nodiscard]] Result<SymbolTable> OpenSharedLibrary(const char* soname);

// Opens `soname` and fills an Api with bind_all(table, api) on the first
// call from a call site; later calls give the same API, or the same error.
// Thread-safe (a function-local static per instantiation).
template <class Api, class BindAll>
[[nodiscard]] Result<const Api*> LoadLibraryOnce(const char* soname, BindAll bind_all) {
  static const Result<Api> loaded = [&]() -> Result<Api> {
    const SymbolTable table = QL_TRY(OpenSharedLibrary(soname));
    Api api;
    QL_CHECK(bind_all(table, api));
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace quenlark
