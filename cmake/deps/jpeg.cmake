# The JPEG library is the decoder oracle of the JPEG encoder's tests; the
# library itself does not link it.
find_library(ZEL_JPEG_ORACLE_LIBRARY NAMES jpeg REQUIRED)
function(zel_jpeg_link_oracle)
  foreach(t test_codec_jpeg)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE ${ZEL_JPEG_ORACLE_LIBRARY})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_jpeg_link_oracle)
