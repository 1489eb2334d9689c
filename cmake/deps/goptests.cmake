# The GOP codec tests open the MP4 files of iPad mode with libavformat.
function(zel_gop_link_tests)
  if(TARGET test_codec_gop)
    target_link_libraries(test_codec_gop PRIVATE PkgConfig::ZEL_LIBAV)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_gop_link_tests)

# The hardware GOP codec's fake-driver tests share the GOP tests' frame helpers.
function(zel_gop_fakedriver_tests)
  if(TARGET test_codec_gop_fakedriver)
    target_sources(test_codec_gop_fakedriver
                   PRIVATE ${CMAKE_SOURCE_DIR}/tests/codec/gop/GOPTestSupport.cpp)
    target_include_directories(test_codec_gop_fakedriver PRIVATE ${CMAKE_SOURCE_DIR}/tests/codec)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_gop_fakedriver_tests)
