# The GOP codec tests open the MP4 files of iPad mode with libavformat.
function(zel_gop_link_tests)
  if(TARGET test_codec_gop)
    target_link_libraries(test_codec_gop PRIVATE PkgConfig::ZEL_LIBAV)
  endif()
  # The hardware-encoder tests share the GOP tests' frame helpers.
  foreach(t test_codec_nvenc test_codec_nvenc_concurrency test_codec_nvenc_fakedriver
            test_codec_nvenc_fakedriver_concurrency test_codec_gop_fakedriver)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/codec/gop/GOPTestSupport.cpp)
      target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/codec)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_gop_link_tests)
