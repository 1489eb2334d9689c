# Sources are found by globbing so that each subsystem folder is self-contained.
function(zel_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# Every folder under tests/ holding *Test.cpp files becomes one GoogleTest
# executable named after its path. Files named *ConcurrencyTest.cpp go into a
# second executable of that folder, labelled "tsan".
function(zel_add_test_folders root)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${root}/*Test.cpp)
  set(_dirs "")
  foreach(f ${_all})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND _dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(d ${_dirs})
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" name "${rel}")
    file(GLOB _plain ${d}/*Test.cpp)
    file(GLOB _conc ${d}/*ConcurrencyTest.cpp)
    file(GLOB _helpers ${d}/*Support.cpp)
    if(_conc)
      list(REMOVE_ITEM _plain ${_conc})
    endif()
    foreach(kind plain conc)
      if(kind STREQUAL "plain")
        set(files ${_plain})
        set(exe test_${name})
      else()
        set(files ${_conc})
        set(exe test_${name}_concurrency)
      endif()
      if(NOT files)
        continue()
      endif()
      add_executable(${exe} ${files} ${_helpers})
      target_link_libraries(${exe} PRIVATE ZelMediaStatic GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${exe} PRIVATE ${root} ${d})
      target_compile_definitions(${exe} PRIVATE ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
      set(_props "")
      if(kind STREQUAL "conc")
        list(APPEND _props LABELS "tsan")
      endif()
      # Folders named "fakedriver" run against the fake driver libraries,
      # found through the loader's search path as the real ones would be.
      if(d MATCHES "/fakedriver$" AND TARGET fake_nvidia_cuda)
        add_dependencies(${exe} fake_nvidia_cuda fake_nvidia_encode)
        target_compile_definitions(${exe} PRIVATE ZEL_FAKE_NVIDIA_DIR="${ZEL_FAKE_NVIDIA_DIR}")
        list(APPEND _props ENVIRONMENT "LD_LIBRARY_PATH=${ZEL_FAKE_NVIDIA_DIR}")
      endif()
      if(_props)
        gtest_discover_tests(${exe} PROPERTIES ${_props} DISCOVERY_TIMEOUT 60)
      else()
        gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
      endif()
      # The codec and kernel tests once more per SIMD cap, so that the SSE2
      # and plain paths run on a machine that has more.
      if(kind STREQUAL "plain" AND name MATCHES "^(codec|kernels)")
        foreach(cap none sse2)
          gtest_discover_tests(${exe} TEST_SUFFIX "/simd_cap_${cap}" TEST_LIST ${exe}_${cap}_TESTS
                               PROPERTIES ${_props} LABELS "simd_cap"
                                          ENVIRONMENT_MODIFICATION "ZELMEDIA_SIMD_CAP=set:${cap}"
                               DISCOVERY_TIMEOUT 60)
        endforeach()
      endif()
    endforeach()
  endforeach()
endfunction()

# The fake driver libraries the "fakedriver" test folders load, under the real
# libraries' file names and sonames. The encoder library links the driver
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
