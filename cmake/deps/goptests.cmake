# The GOP codec tests open the MP4 files of iPad mode with libavformat.
function(zel_gop_link_tests)
  if(TARGET test_codec_gop)
    target_link_libraries(test_codec_gop PRIVATE PkgConfig::ZEL_LIBAV)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_gop_link_tests)
