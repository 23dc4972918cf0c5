# Shared build settings for the project's own targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

if(QUENLARK_SANITIZE)
  add_compile_options(-fsanitize=${QUENLARK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUENLARK_SANITIZE})
endif()

# Warnings as errors on our code only; third-party headers come in as system headers.
function(quenlark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false -Wrestrict positives on std::string at -O3, and
    # false -Wmaybe-uninitialized ones inside <regex> under the sanitizers.
    target_compile_options(${target} PRIVATE -Wno-restrict)
    if(QUENLARK_SANITIZE)
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    if(QUENLARK_SANITIZE MATCHES "thread")
      # Asio's atomic_thread_fence is invisible to TSan; GCC warns about it.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wno-gnu-statement-expression)
  endif()
endfunction()

# quenlark_library(<name> DIR <src subdir> LIBS <deps...>): one library per
# source folder, from every .cpp in it.
function(quenlark_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${ARG_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  quenlark_warnings(${name})
endfunction()

# quenlark_test(<name> SOURCES <files...> LIBS <deps...> [LABELS <labels...>]):
# a GoogleTest executable whose tests ctest lists one by one. Labels:
#   unit         (default) in-process tests; also run under ASan+UBSan
#   concurrency  also run under TSan
#   system       real binary, namespaces or the kernel; run in the main build only
function(quenlark_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quenlark_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  quenlark_warnings(${name})
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUENLARK_TESTS_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "QUENLARK_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUENLARK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
