find_library(SWSCALE_LIBRARY swscale REQUIRED)
find_library(AVUTIL_LIBRARY avutil REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE ${SWSCALE_LIBRARY} ${AVUTIL_LIBRARY})
