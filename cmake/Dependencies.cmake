# The libraries the program links, found the same way for the main build and
# for the fuzz build. PLUGIN_LIBRARIES names them as shared libraries; the main
# build may link RE2 and utf8proc from their archives instead.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# SSL only to ask a connection of libcurl's what its TLS handshake agreed on.
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
set(PLUGIN_LIBRARIES PkgConfig::CURL PkgConfig::RE2 PkgConfig::UTF8PROC OpenSSL::SSL OpenSSL::Crypto)
