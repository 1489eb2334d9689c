# The JPEG library is the oracle of the Huffman layer's tests and the
# reference of its benchmark; the library itself does not link it.
find_library(ZEL_JPEG_LIBRARY NAMES jpeg REQUIRED)
function(zel_dct_link_jpeg)
  foreach(t test_platform_ipp)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE ${ZEL_JPEG_LIBRARY})
    endif()
  endforeach()
  # The ratio-table tool codes with the library's internal kernels.
  if(TARGET DCTRatioTables)
    target_link_libraries(DCTRatioTables PRIVATE ZelMediaStatic)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_dct_link_jpeg)
