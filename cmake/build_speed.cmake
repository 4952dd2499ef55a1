# Compile settings that keep a cold build short, applied to every library and
# program the project defines, including ones added later under src/, tests/
# and bench/:
# - line tables only (-g1) where the build type asks for debugging information
#   (set in the top CMakeLists.txt, before the folders are added);
# - precompiled headers: Asio, fmt and the standard headers (and for tests
#   GoogleTest and nlohmann-json) are parsed once per build instead of in each
#   unit (see cmake/precompiled*.hpp);
# - test programs built without optimisation (-O0 -g1), each as one unit per
#   program (a unity build): their own code needs neither, and one unit
#   instantiates the shared Asio and coroutine templates once instead of once
#   per file;
# - a faster linker (mold, else lld) when one is installed.
# The fuzz targets (clang, afl-g++) keep their own flags and no precompiled
# header. The library and the program keep the build type's optimisation.
option(KESTLE_PCH "Use precompiled headers" ON)
option(KESTLE_TEST_UNITY "Compile each test program as one unit" ON)
# Test programs: optimisation and debug information of their own units.
set(KESTLE_TEST_COMPILE_OPTIONS -O0 -g1)

find_program(KESTLE_MOLD mold)
find_program(KESTLE_LLD ld.lld)
set(KESTLE_LINKER_OPTIONS)
if(KESTLE_MOLD)
  set(KESTLE_LINKER_OPTIONS -fuse-ld=mold)
elseif(KESTLE_LLD)
  set(KESTLE_LINKER_OPTIONS -fuse-ld=lld)
endif()

# Every target defined in `dir` and the folders below it.
function(kestle_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestle_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

kestle_targets_below(${CMAKE_SOURCE_DIR} kestle_all_targets)
# The test programs are made in the top folder (see test_programs.cmake).
get_property(kestle_test_programs GLOBAL PROPERTY KESTLE_TEST_PROGRAMS)
set(kestle_library_targets)
set(kestle_test_targets)
foreach(target IN LISTS kestle_all_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target STREQUAL "kestle_version")
    continue()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)" OR target IN_LIST kestle_test_programs)
    list(APPEND kestle_test_targets ${target})
  elseif(dir MATCHES "^${CMAKE_SOURCE_DIR}/fuzz(/|$)")
    continue()
  else()
    list(APPEND kestle_library_targets ${target})
  endif()
endforeach()

foreach(target IN LISTS kestle_test_targets)
  target_compile_options(${target} PRIVATE ${KESTLE_TEST_COMPILE_OPTIONS})
  if(KESTLE_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endforeach()
foreach(target IN LISTS kestle_library_targets kestle_test_targets)
  target_link_options(${target} PRIVATE ${KESTLE_LINKER_OPTIONS})
endforeach()

if(KESTLE_PCH)
  # CMake adds -Winvalid-pch, which reports a unit that cannot use its
  # precompiled header (its flags differ) and so pays the parse again; it
  # stays a warning under -Werror, as such a unit still builds correctly.
  set(kestle_pch_warning -Wno-error=invalid-pch)
  add_library(kestle_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/precompiled.cpp)
  target_link_libraries(kestle_pch PRIVATE kestle_common)
  target_precompile_headers(kestle_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled.hpp)
  target_compile_options(kestle_pch PRIVATE ${kestle_pch_warning})
  foreach(target IN LISTS kestle_library_targets)
    target_precompile_headers(${target} REUSE_FROM kestle_pch)
    target_compile_options(${target} PRIVATE ${kestle_pch_warning})
  endforeach()
  if(kestle_test_targets)
    add_library(kestle_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/precompiled.cpp)
    target_link_libraries(kestle_test_pch PRIVATE kestle_common GTest::gtest GTest::gmock
                                                  nlohmann_json::nlohmann_json)
    target_compile_options(kestle_test_pch PRIVATE ${KESTLE_TEST_COMPILE_OPTIONS} ${kestle_pch_warning})
    target_precompile_headers(kestle_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled_tests.hpp)
    foreach(target IN LISTS kestle_test_targets)
      # The header holds GoogleTest, whose definition (-DGTEST_HAS_PTHREAD=1,
      # given as an option) must match in every unit that reuses it, also in
      # the test helpers that do not link it.
      target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
      target_precompile_headers(${target} REUSE_FROM kestle_test_pch)
      target_compile_options(${target} PRIVATE ${kestle_pch_warning})
    endforeach()
  endif()
endif()
