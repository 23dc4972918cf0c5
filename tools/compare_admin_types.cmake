# Fails with the way out when the committed admin types differ from the
# generated ones.
file(READ ${GENERATED} generated)
file(READ ${COMMITTED} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "admin/src/api/records.ts disagrees with src/core/records.h; write it anew with\n"
                      "  build/tools/quenlark_admin_types admin/src/api/records.ts")
endif()
