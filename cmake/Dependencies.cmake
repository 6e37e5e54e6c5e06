# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
# ACE_SSL.pc names an include folder that does not exist: link the library by hand.
find_library(ACE_SSL_LIBRARY ACE_SSL REQUIRED)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS regex)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

add_library(ace_ssl INTERFACE)
target_link_libraries(ace_ssl INTERFACE ${ACE_SSL_LIBRARY} PkgConfig::ACE OpenSSL::SSL OpenSSL::Crypto)
