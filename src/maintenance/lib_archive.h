// libarchive, opened when the first archive is read or written (see
// core/shared_library.h for why not at start). Members are the library's
// functions without their "archive_" prefix: Ar().read_new() is
// archive_read_new().
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "core/result.h"

namespace quenlark::maintenance {

#define QL_LIBARCHIVE_FUNCTIONS(X)                                                                                 \
  X(entry_copy_pathname) X(entry_copy_stat) X(entry_copy_symlink) X(entry_filetype) X(entry_free) X(entry_mode)    \
  X(entry_new) X(entry_pathname) X(entry_size) X(error_string) X(filter_code) X(filter_count) X(read_data)         \
  X(read_free) X(read_new) X(read_next_header) X(read_open_filename) X(read_open_memory)                           \
  X(read_support_filter_gzip) X(read_support_format_empty) X(read_support_format_tar) X(set_error)                 \
  X(write_add_filter_gzip) X(write_close) X(write_data) X(write_free) X(write_header) X(write_new) X(write_open2)   \
  X(write_set_bytes_per_block) X(write_set_format_pax_restricted)

struct LibArchive {
#define QL_LIBARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  QL_LIBARCHIVE_FUNCTIONS(QL_LIBARCHIVE_MEMBER)
#undef QL_LIBARCHIVE_MEMBER
};

// Loads the library once; every later call gives the same answer. Error:
// "load libarchive.so.13: <cause>".
[[nodiscard]] Result<const LibArchive*> LoadLibArchive();

// The loaded library. Only after LoadLibArchive has succeeded: every entry
// point that works on archives calls that first and returns its error.
const LibArchive& Ar();

}  // namespace quenlark::maintenance
