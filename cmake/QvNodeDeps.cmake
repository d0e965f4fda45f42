# qv_node fetches over HTTP(S) with libcurl, decompresses snapshot zip entries with zlib, libbz2,
# liblzma and libzstd (deflate64 has an inflater of its own), and decodes charsets with ICU.
# libcurl is public so that the node's tests can build their own fixtures (TLS certificates) with
# it; the tests write their zips with libarchive, which they link themselves.
if(TARGET qv_node)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(LibLZMA REQUIRED)
  pkg_check_modules(QV_NODE_ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(QV_NODE_ICU REQUIRED IMPORTED_TARGET icu-uc)
  target_link_libraries(qv_node
    PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
    PRIVATE ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::QV_NODE_ZSTD
            PkgConfig::QV_NODE_ICU)
endif()
