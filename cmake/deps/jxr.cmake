# The JPEG XR layer codes through jxrlib. Its headers and defines stay on the
# one source of platform/jxr that includes them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEL_JXR REQUIRED libjxr)
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/jxr/JxrLib.cpp
  TARGET_DIRECTORY ZelPlatform
  PROPERTIES INCLUDE_DIRECTORIES "${ZEL_JXR_INCLUDE_DIRS}"
             COMPILE_DEFINITIONS "__ANSI__;DISABLE_PERF_MEASUREMENT"
             COMPILE_OPTIONS "-w")
target_link_libraries(ZelPlatformDeps INTERFACE ${ZEL_JXR_LINK_LIBRARIES})

# The decoding helper process (src/codec/jxr/JXRDecodeHelper.h): the few
# sources that run the library's decoder, on the platform layer only, so that
# the library itself can depend on it. It lands beside the shared library,
# and the library also knows its place in this build tree for executables
# linked statically elsewhere in it.
add_executable(zel-jxr-helper ${CMAKE_SOURCE_DIR}/tools/jxr-helper/JXRHelperMain.cpp
                              ${CMAKE_SOURCE_DIR}/src/codec/jxr/JXRDecodeStage.cpp
                              ${CMAKE_SOURCE_DIR}/src/codec/jxr/MEMIO.cpp)
target_include_directories(zel-jxr-helper PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zel-jxr-helper PRIVATE ZelPlatform)
set_target_properties(zel-jxr-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ZelMediaStatic zel-jxr-helper)
add_dependencies(ZelMedia zel-jxr-helper)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/codec/jxr/JXRDecodeHelper.cpp
  TARGET_DIRECTORY ZelMediaObjects
  PROPERTIES COMPILE_DEFINITIONS "ZEL_JXR_HELPER_BUILD_PATH=\"${CMAKE_BINARY_DIR}/zel-jxr-helper\"")
