# Extra libraries of qv_chain: utf8proc for the NFKD step of seed phrases, libbson for the stored
# document forms (its types appear in the chain's public headers, hence PUBLIC).
pkg_check_modules(QV_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(QV_BSON REQUIRED IMPORTED_TARGET libbson-1.0)
target_link_libraries(qv_chain PRIVATE PkgConfig::QV_UTF8PROC PUBLIC PkgConfig::QV_BSON)
