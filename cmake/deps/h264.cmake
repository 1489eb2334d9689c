# The H.264 codec libraries: our encoder, decoder and MP4 multiplexer, built as
# three shared libraries that the engine loads at run time from the folder of
# the running executable. They are separate modules, not part of ZelPlatform.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEL_X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(ZEL_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)

set(_mcsdk_dir ${CMAKE_SOURCE_DIR}/platform/mcsdk)
get_target_property(_platform_sources ZelPlatform SOURCES)
list(FILTER _platform_sources EXCLUDE REGEX "^${_mcsdk_dir}/")
set_target_properties(ZelPlatform PROPERTIES SOURCES "${_platform_sources}")

# Every folder holding executables of the project is an "application" folder.
set(ZEL_APPLICATION_DIRS ${CMAKE_BINARY_DIR}/tests ${CMAKE_BINARY_DIR}/fuzz
                         ${CMAKE_BINARY_DIR}/bench ${CMAKE_BINARY_DIR}/tools
                         ${CMAKE_BINARY_DIR}/peers)

function(zel_codec_library name)
  cmake_parse_arguments(A "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/platform)
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIR})
endfunction()

file(GLOB _enc_sources CONFIGURE_DEPENDS ${_mcsdk_dir}/encoder/*.cpp)
file(GLOB _dec_sources CONFIGURE_DEPENDS ${_mcsdk_dir}/decoder/*.cpp)
file(GLOB _mux_sources CONFIGURE_DEPENDS ${_mcsdk_dir}/muxer/*.cpp)
set(_first_app_dir ${CMAKE_BINARY_DIR}/tests)
zel_codec_library(mc_enc_avc SOURCES ${_enc_sources} LIBS PkgConfig::ZEL_X264 OUTPUT_DIR ${_first_app_dir})
zel_codec_library(mc_dec_avc SOURCES ${_dec_sources} LIBS PkgConfig::ZEL_LIBAV OUTPUT_DIR ${_first_app_dir})
zel_codec_library(mc_mux_mp4 SOURCES ${_mux_sources} LIBS PkgConfig::ZEL_LIBAV OUTPUT_DIR ${_first_app_dir})
foreach(lib mc_enc_avc mc_dec_avc mc_mux_mp4)
  foreach(dir ${ZEL_APPLICATION_DIRS})
    if(NOT dir STREQUAL _first_app_dir)
      add_custom_command(TARGET ${lib} POST_BUILD
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                         COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${lib}> ${dir}/)
    endif()
  endforeach()
  # Whatever links the library can load the codecs.
  add_dependencies(ZelMediaStatic ${lib})
endforeach()
