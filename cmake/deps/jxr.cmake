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
