/*
 * Opens a shared library with dlopen and looks up its symbols, turning loader failures into Result
 * errors.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

namespace quenlark {

Result<SymbolTable> OpenSharedLibrary(const char* soname) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* cause = ::dlerror();
    return Fail("load " + std::string(soname) + ": " + (cause != nullptr ? cause : "unknown error"));
  }
  return SymbolTable(handle, soname);
}

Result<void*> SymbolTable::Find(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return Fail("load " + soname_ + ": no symbol " + name);
  return address;
}

}  // namespace quenlark
