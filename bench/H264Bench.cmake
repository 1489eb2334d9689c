# Plain libx264 and libavcodec on the same frames, for comparison.
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::ZEL_X264 PkgConfig::ZEL_LIBAV)
