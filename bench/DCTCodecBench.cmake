# TurboJPEG on the same frames, for comparison.
find_library(ZEL_BENCH_TURBOJPEG_LIBRARY NAMES turbojpeg REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE ${ZEL_BENCH_TURBOJPEG_LIBRARY})
