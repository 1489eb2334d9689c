# The XMP toolkit layer (platform/xmp) parses packets and reads properties with Exempi.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEL_EXEMPI REQUIRED IMPORTED_TARGET exempi-2.0)
target_link_libraries(ZelPlatformDeps INTERFACE PkgConfig::ZEL_EXEMPI)
