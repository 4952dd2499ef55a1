# kestle_test(NAME [PROGRAM program] [RUNS_BINARY] [NO_DISCOVERY] SOURCES ... LIBS ...
#             [PROPERTIES ...]):
# GoogleTest cases registered with CTest, one CTest test per case, with
# PROPERTIES added to each (TIMEOUT 300 unless given). RUNS_BINARY is for tests
# that start the program itself: they get its path as KESTLE_BINARY and are
# built after it. NO_DISCOVERY builds the cases into the program but leaves
# registering them to the caller (add_test with a --gtest_filter).
#
# Several groups, also from different folders, may share one PROGRAM (default:
# NAME). Compiling a test program instantiates the Asio, coroutine and
# GoogleTest templates its code uses once more (test programs are unity builds,
# see build_speed.cmake), so related groups share a program. CTest still lists
# every case under its own name: the groups of a program are told apart by
# their test suites, read from their sources (TEST, TEST_F, TEST_P,
# TYPED_TEST(_P) at the start of a line), and a group with PROPERTIES must not
# share a suite with another group of its program. Groups that need different
# global set-up (a GoogleTest environment, a main of their own) must not share
# a program.
#
# The groups are recorded here; kestle_add_test_programs(), called once every
# folder has been read, makes the programs (in the top folder) and registers
# their cases.
function(kestle_test name)
  cmake_parse_arguments(T "RUNS_BINARY;NO_DISCOVERY" "PROGRAM" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_PROGRAM)
    set(T_PROGRAM ${name})
  endif()
  get_property(programs GLOBAL PROPERTY KESTLE_TEST_PROGRAMS)
  if(NOT T_PROGRAM IN_LIST programs)
    set_property(GLOBAL APPEND PROPERTY KESTLE_TEST_PROGRAMS ${T_PROGRAM})
    # The program's cases run in the folder of its first group.
    set_property(GLOBAL PROPERTY KESTLE_TEST_DIR_${T_PROGRAM} ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(sources)
  set(suites)
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND sources ${path})
    file(STRINGS ${path} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^[A-Z_]+\\(([A-Za-z0-9_]+)" match "${line}")
      list(APPEND suites ${CMAKE_MATCH_1})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set_property(GLOBAL APPEND PROPERTY KESTLE_TEST_GROUPS_${T_PROGRAM} ${name})
  set_property(GLOBAL PROPERTY KESTLE_TEST_SOURCES_${name} ${sources})
  set_property(GLOBAL PROPERTY KESTLE_TEST_LIBS_${name} ${T_LIBS})
  set_property(GLOBAL PROPERTY KESTLE_TEST_RUNS_BINARY_${name} ${T_RUNS_BINARY})
  set_property(GLOBAL PROPERTY KESTLE_TEST_SUITES_${name} ${suites})
  set_property(GLOBAL PROPERTY KESTLE_TEST_PROPERTIES_${name} ${T_PROPERTIES})
  set_property(GLOBAL PROPERTY KESTLE_TEST_NO_DISCOVERY_${name} ${T_NO_DISCOVERY})
endfunction()

# The GoogleTest filter that selects the suites (plain, parameterised and typed).
function(kestle_suite_filter out)
  set(patterns)
  foreach(suite IN LISTS ARGN)
    list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# Makes every recorded test program and registers its cases: each group with
# properties gets its own suites, the rest of the program's cases (everything
# not claimed by such a group) get the default properties.
function(kestle_add_test_programs)
  get_property(programs GLOBAL PROPERTY KESTLE_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(groups GLOBAL PROPERTY KESTLE_TEST_GROUPS_${program})
    get_property(dir GLOBAL PROPERTY KESTLE_TEST_DIR_${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${program} PRIVATE KESTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(runs_binary OFF)
    foreach(group IN LISTS groups)
      get_property(sources GLOBAL PROPERTY KESTLE_TEST_SOURCES_${group})
      get_property(libs GLOBAL PROPERTY KESTLE_TEST_LIBS_${group})
      get_property(runs GLOBAL PROPERTY KESTLE_TEST_RUNS_BINARY_${group})
      target_sources(${program} PRIVATE ${sources})
      target_link_libraries(${program} PRIVATE ${libs})
      if(runs)
        set(runs_binary ON)
      endif()
    endforeach()
    if(runs_binary)
      target_compile_definitions(${program} PRIVATE KESTLE_BINARY="$<TARGET_FILE:kestle>")
      add_dependencies(${program} kestle)
    endif()

    list(LENGTH groups group_count)
    set(claimed)
    set(plain_groups)
    foreach(group IN LISTS groups)
      get_property(properties GLOBAL PROPERTY KESTLE_TEST_PROPERTIES_${group})
      get_property(suites GLOBAL PROPERTY KESTLE_TEST_SUITES_${group})
      get_property(no_discovery GLOBAL PROPERTY KESTLE_TEST_NO_DISCOVERY_${group})
      if(no_discovery)
        list(APPEND claimed ${suites})
        continue()
      endif()
      if(group_count EQUAL 1 OR NOT properties)
        list(APPEND plain_groups ${group})
        continue()
      endif()
      if(NOT suites)
        message(FATAL_ERROR "kestle_test(${group}): no test suite found in its sources")
      endif()
      foreach(other IN LISTS groups)
        get_property(other_suites GLOBAL PROPERTY KESTLE_TEST_SUITES_${other})
        if(NOT other STREQUAL group)
          foreach(suite IN LISTS suites)
            if(suite IN_LIST other_suites)
              message(FATAL_ERROR "kestle_test(${group}) and kestle_test(${other}) share the suite ${suite}")
            endif()
          endforeach()
        endif()
      endforeach()
      list(APPEND claimed ${suites})
      kestle_suite_filter(filter ${suites})
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${dir} TEST_FILTER "${filter}"
                           PROPERTIES TIMEOUT 300 ${properties})
    endforeach()
    if(plain_groups)
      set(filter_args)
      if(claimed)
        kestle_suite_filter(filter ${claimed})
        set(filter_args TEST_FILTER "-${filter}")
      endif()
      set(properties)
      if(group_count EQUAL 1)
        get_property(properties GLOBAL PROPERTY KESTLE_TEST_PROPERTIES_${groups})
      endif()
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${dir} ${filter_args}
                           PROPERTIES TIMEOUT 300 ${properties})
    endif()
  endforeach()
endfunction()
