find_library(BOOST_URL_LIBRARY NAMES boost_url REQUIRED)
target_link_libraries(ZelPlatformDeps INTERFACE ${BOOST_URL_LIBRARY})
