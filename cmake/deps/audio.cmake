# The MP3 kit layer encodes with LAME and decodes with mpg123.
find_library(MP3LAME_LIBRARY NAMES mp3lame REQUIRED)
find_library(MPG123_LIBRARY NAMES mpg123 REQUIRED)
target_link_libraries(ZelPlatformDeps INTERFACE ${MP3LAME_LIBRARY} ${MPG123_LIBRARY})
