# Shared build settings for the project's own targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

if(QUENLARK_SANITIZE)
  add_compile_options(-fsanitize=${QUENLARK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUENLARK_SANITIZE})
  if(QUENLARK_SANITIZE MATCHES "thread")
    # Asio fences around each handler call, on top of the mutexes of its
    # queues, which already order the handler's memory. TSan cannot model
    # fences (it would report races that are not there) but sees the mutexes.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

if(QUENLARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUENLARK_FUZZ needs clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  if(QUENLARK_SANITIZE)
    message(FATAL_ERROR "QUENLARK_FUZZ brings its own sanitizers (address,undefined); leave QUENLARK_SANITIZE empty")
  endif()
  # Every library is built with the fuzzer's coverage hooks and checked by
  # ASan+UBSan; only the fuzz targets link libFuzzer's main
  # (tests/fuzz/CMakeLists.txt). A UBSan report aborts, so the fuzzer sees it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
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
      # GCC warns about every atomic_thread_fence; Asio keeps one in its
      # reference counts even with the fenced blocks off.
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
  if(QUENLARK_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

# quenlark_test(<name> SOURCES <files...> LIBS <deps...> [LABEL <label>]):
# a GoogleTest executable whose tests ctest lists one by one. One label each
# (test discovery cannot carry a list of them):
#   unit         (default) in-process tests; also run under ASan+UBSan
#   concurrency  in-process tests of threads and sockets; also run under
#                ASan+UBSan and under TSan
#   system       real binary, namespaces or the kernel; run in the main build only
function(quenlark_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_LABEL MATCHES "^(unit|concurrency|system)$")
    message(FATAL_ERROR "quenlark_test(${name}): LABEL must be unit, concurrency or system, not ${ARG_LABEL}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quenlark_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  quenlark_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QUENLARK_TESTS_${ARG_LABEL} ${name})
  # Every property value must be a single item: discovery splits lists.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${ARG_LABEL}
                                  ENVIRONMENT "QUENLARK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
