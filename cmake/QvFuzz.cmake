# qv_add_fuzz_targets(<lib> <libraries to link>...): one target per fuzz_*.cpp file of the calling
# folder, named <lib>_fuzz_<what>.
# - With QV_BUILD_FUZZ (clang, see scripts/fuzz.sh) each is a libFuzzer program.
# - Otherwise, with QV_BUILD_TESTS, each source is linked with fuzz/replay_main.cpp into
#   <lib>_replay_<what>, which runs the target once over every file of seeds/fuzz_<what>/; that run
#   is a CTest test, so the normal build checks every seed (and its property) without fuzzing.
function(qv_add_fuzz_targets lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    string(REPLACE "fuzz_" "" what ${name})
    if(QV_BUILD_FUZZ)
      add_executable(${lib}_${name} ${source})
      target_link_options(${lib}_${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${lib}_${name} PRIVATE ${ARGN})
    elseif(QV_BUILD_TESTS)
      add_executable(${lib}_replay_${what} ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_link_libraries(${lib}_replay_${what} PRIVATE ${ARGN})
      add_test(NAME ${lib}_fuzz_seeds_${what}
               COMMAND ${lib}_replay_${what} ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
      set_tests_properties(${lib}_fuzz_seeds_${what} PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
