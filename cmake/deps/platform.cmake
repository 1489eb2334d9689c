find_library(XXHASH_LIBRARY NAMES xxhash REQUIRED)
target_link_libraries(ZelPlatformDeps INTERFACE ${XXHASH_LIBRARY})
