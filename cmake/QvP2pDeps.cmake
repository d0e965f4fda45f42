# Extra link dependencies of qv_p2p: Boost headers (Asio with C++20 coroutines).
find_package(Boost 1.81 REQUIRED)
target_link_libraries(qv_p2p PUBLIC Boost::headers)
target_compile_definitions(qv_p2p PUBLIC BOOST_ASIO_NO_DEPRECATED)
# GCC 12 reports Asio's coroutine frame allocator and some inlined std::vector comparisons with
# false positives; they fire in every file that awaits, ours and the callers'.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(qv_p2p PUBLIC -Wno-mismatched-new-delete -Wno-array-bounds
                                       -Wno-stringop-overread)
endif()
