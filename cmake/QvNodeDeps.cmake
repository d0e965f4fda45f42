# qv_node fetches over HTTP(S) with libcurl and opens snapshot zips with libarchive. Both are
# public so that the node's tests can build their own fixtures (zips, TLS certificates) with them.
if(TARGET qv_node)
  find_package(CURL REQUIRED)
  find_package(LibArchive REQUIRED)
  target_link_libraries(qv_node PUBLIC CURL::libcurl LibArchive::LibArchive OpenSSL::SSL OpenSSL::Crypto)
endif()
