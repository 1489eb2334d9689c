# Sources are found by globbing so that each subsystem folder is self-contained.
function(zel_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# The SIMD caps under which SIMD_CAPPED tests run once more, so that the
# plain and SSE2 paths run on a machine that has more.
set(ZEL_TEST_SIMD_CAPS none sse2)

# zel_cc_test(NAME <exe> [DIR <folder>] [SRCS <file>...] [DEPS <target>...]
#             [DEPENDS <target>...] [DEFINES <def>...] [ENVIRONMENT <var=value>]
#             [SIMD_CAPPED])
#
# The GoogleTest executable of one tests/ folder (DIR, by default the folder of
# the calling CMakeLists.txt). Its *Test.cpp files join by themselves; its
# *ConcurrencyTest.cpp files form a second executable <exe>_concurrency,
# labelled "tsan". Its *Support.cpp files and SRCS are compiled once, into the
# object library <exe>_support that both executables link and that other
# folders may name in DEPS to share the helpers.
#   DEPS        what the tests link beyond the library and GoogleTest
#   DEPENDS     what must be built before the tests run (peers, fakes)
#   ENVIRONMENT a variable each test case runs with
#   SIMD_CAPPED register every case again per cap in ZEL_TEST_SIMD_CAPS
function(zel_cc_test)
  cmake_parse_arguments(A "SIMD_CAPPED" "NAME;DIR" "SRCS;DEPS;DEPENDS;DEFINES;ENVIRONMENT" ${ARGN})
  if(NOT A_NAME)
    message(FATAL_ERROR "zel_cc_test: NAME is required")
  endif()
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB _plain CONFIGURE_DEPENDS ${A_DIR}/*Test.cpp)
  file(GLOB _conc CONFIGURE_DEPENDS ${A_DIR}/*ConcurrencyTest.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${A_DIR}/*Support.cpp)
  if(_conc)
    list(REMOVE_ITEM _plain ${_conc})
  endif()
  list(TRANSFORM A_SRCS PREPEND ${A_DIR}/ REGEX "^[^/]")
  list(APPEND _helpers ${A_SRCS})

  # What every object of the folder compiles with.
  set(_usage ${A_NAME}_usage)
  add_library(${_usage} INTERFACE)
  target_link_libraries(${_usage} INTERFACE ZelMediaStatic GTest::gtest GTest::gmock ${A_DEPS})
  target_include_directories(${_usage} INTERFACE ${ZEL_TESTS_DIR} ${A_DIR})
  target_compile_definitions(${_usage} INTERFACE ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                 ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}" ${A_DEFINES})
  if(_helpers)
    add_library(${A_NAME}_support OBJECT ${_helpers})
    target_link_libraries(${A_NAME}_support PUBLIC ${_usage})
  endif()

  set(_props "")
  if(A_ENVIRONMENT)
    # The discovered cases take their properties as one flat list, where a
    # second variable would read as a property name.
    list(LENGTH A_ENVIRONMENT _n)
    if(_n GREATER 1)
      message(FATAL_ERROR "zel_cc_test(${A_NAME}): ENVIRONMENT takes one variable")
    endif()
    list(APPEND _props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  foreach(kind plain conc)
    if(kind STREQUAL "plain")
      set(files ${_plain})
      set(exe ${A_NAME})
    else()
      set(files ${_conc})
      set(exe ${A_NAME}_concurrency)
    endif()
    if(NOT files)
      continue()
    endif()
    add_executable(${exe} ${files})
    # Object libraries hand their objects only to what links them directly.
    target_link_libraries(${exe} PRIVATE ${_usage} ${A_DEPS} GTest::gtest_main zel_test_documents)
    if(_helpers)
      target_link_libraries(${exe} PRIVATE ${A_NAME}_support)
    endif()
    # All test programs share one folder: the codec libraries are loaded from
    # the folder of the running executable, and tests run there.
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZEL_TESTS_BINARY_DIR})
    if(A_DEPENDS)
      add_dependencies(${exe} ${A_DEPENDS})
    endif()
    set(_kind_props ${_props})
    if(kind STREQUAL "conc")
      list(APPEND _kind_props LABELS "tsan")
    endif()
    if(_kind_props)
      gtest_discover_tests(${exe} WORKING_DIRECTORY ${ZEL_TESTS_BINARY_DIR} PROPERTIES ${_kind_props}
                           DISCOVERY_TIMEOUT 60)
    else()
      gtest_discover_tests(${exe} WORKING_DIRECTORY ${ZEL_TESTS_BINARY_DIR} DISCOVERY_TIMEOUT 60)
    endif()
    if(kind STREQUAL "plain" AND A_SIMD_CAPPED)
      foreach(cap ${ZEL_TEST_SIMD_CAPS})
        gtest_discover_tests(${exe} TEST_SUFFIX "/simd_cap_${cap}" TEST_LIST ${exe}_${cap}_TESTS
                             WORKING_DIRECTORY ${ZEL_TESTS_BINARY_DIR}
                             PROPERTIES ${_kind_props} LABELS "simd_cap"
                                        ENVIRONMENT_MODIFICATION "ZELMEDIA_SIMD_CAP=set:${cap}"
                             DISCOVERY_TIMEOUT 60)
      endforeach()
    endif()
  endforeach()
endfunction()

# The fake driver libraries the "fakedriver" test folders load, under the real
# libraries' file names and sonames, found through the loader's search path as
# the real ones would be. The encoder library links the driver
# library, which holds the state both share.
set(ZEL_FAKE_NVIDIA_DIR ${CMAKE_BINARY_DIR}/fakes/nvidia)
function(zel_add_fake_nvidia dir)
  add_library(fake_nvidia_cuda SHARED ${dir}/FakeCuda.cpp)
  add_library(fake_nvidia_encode SHARED ${dir}/FakeNvEncode.cpp)
  target_link_libraries(fake_nvidia_encode PRIVATE fake_nvidia_cuda PkgConfig::ZEL_X264)
  foreach(t fake_nvidia_cuda fake_nvidia_encode)
    target_link_libraries(${t} PRIVATE Threads::Threads)
    set_target_properties(${t} PROPERTIES CXX_VISIBILITY_PRESET hidden SOVERSION 1
                                          LIBRARY_OUTPUT_DIRECTORY ${ZEL_FAKE_NVIDIA_DIR})
  endforeach()
  set_target_properties(fake_nvidia_cuda PROPERTIES OUTPUT_NAME cuda)
  set_target_properties(fake_nvidia_encode PROPERTIES OUTPUT_NAME nvidia-encode)
endfunction()
