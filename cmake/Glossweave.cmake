# glossweave_library(<folder> DEPS <targets...> DEFINITIONS <defs...>)
# One static library per source folder, named glossweave_<folder>, from every .cpp below it.
function(glossweave_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;DEFINITIONS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(glossweave_${folder} STATIC ${sources})
    target_include_directories(glossweave_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(glossweave_${folder} PUBLIC ${ARG_DEPS})
    target_compile_definitions(glossweave_${folder} PUBLIC ${ARG_DEFINITIONS})
  else()
    # A folder with headers only (or none yet) still gives its name to its dependants.
    add_library(glossweave_${folder} INTERFACE)
    target_include_directories(glossweave_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(glossweave_${folder} INTERFACE ${ARG_DEPS})
    target_compile_definitions(glossweave_${folder} INTERFACE ${ARG_DEFINITIONS})
  endif()
endfunction()

# glossweave_tests(<label> DEPS <targets...> [ONE_PROCESS <names...>] [EXCLUDE <regex>])
# One test executable per *_test.cpp below the current folder, labelled for `ctest -L <label>`. Each
# test runs in a process of its own, except in the programs named under ONE_PROCESS (file names
# without extension), which run whole: their tests share a costly fixture, such as a daemon. Files
# matching EXCLUDE are left to a subfolder's own call.
function(glossweave_tests label)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;ONE_PROCESS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(ARG_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  foreach(test_source ${tests})
    get_filename_component(name ${test_source} NAME_WE)
    set(target ${label}_${name})
    add_executable(${target} ${test_source})
    # The support archive and the library under test may need each other's symbols.
    list(JOIN ARG_DEPS "," deps)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${deps},glossweave_test_support>"
                          GTest::gmock_main)
    # A test on a real desktop runs an X server, a window manager, an accessibility bus and real
    # programs beside itself: it counts as two processors, so that a parallel run does not starve the
    # desktop's programs past the time-outs they are held to.
    set(processors 1)
    if(name MATCHES "on_x11|xvfb|linux_desktop")
      set(processors 2)
    endif()
    if(name IN_LIST ARG_ONE_PROCESS)
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES LABELS ${label} PROCESSORS ${processors})
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label}
                           PROCESSORS ${processors} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
