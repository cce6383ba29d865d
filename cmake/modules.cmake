# Each module is a directory src/qel/<name> built into the static library
# qel_<name> (slashes become underscores). Sources are picked up by pattern so
# that adding a file needs no edit here: *_test.cpp are unit tests (no
# database), *_pgtest.cpp are store tests against the PostgreSQL cluster that
# scripts/test starts. SUBDIRS names plain subfolders whose files belong to
# the same library (base keeps its areas apart this way); any other subfolder
# is a module of its own.

# Test code (test executables and their support libraries) takes
# QEL_TEST_CXX_FLAGS after the build's own options.
function(qel_test_code target)
  separate_arguments(flags UNIX_COMMAND "${QEL_TEST_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
endfunction()

function(qel_add_tests target unit_sources pg_sources deps)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  if(unit_sources)
    add_executable(${target}_test ${unit_sources})
    qel_test_code(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${deps} qel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${target}_test COMMAND ${target}_test)
    set_tests_properties(${target}_test PROPERTIES LABELS unit)
  endif()
  if(pg_sources)
    add_executable(${target}_pgtest ${pg_sources})
    qel_test_code(${target}_pgtest)
    # Stores above base get the fixture with the real schema.
    if(target STREQUAL "qel_base")
      set(support qel_testsupport)
    else()
      set(support qel_testsupport_db)
    endif()
    target_link_libraries(${target}_pgtest PRIVATE ${target} ${deps} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${target}_pgtest COMMAND ${target}_pgtest)
    set_tests_properties(${target}_pgtest PROPERTIES LABELS store)
  endif()
endfunction()

function(qel_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  string(REPLACE "/" "_" target_suffix "${name}")
  set(target qel_${target_suffix})
  set(dir ${PROJECT_SOURCE_DIR}/src/qel/${name})
  set(patterns ${dir}/*.cpp)
  foreach(sub IN LISTS M_SUBDIRS)
    list(APPEND patterns ${dir}/${sub}/*.cpp)
  endforeach()
  file(GLOB all_sources CONFIGURE_DEPENDS ${patterns})

  set(lib "")
  set(unit "")
  set(pg "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_pgtest\\.cpp$")
      list(APPEND pg ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND unit ${src})
    else()
      list(APPEND lib ${src})
    endif()
  endforeach()

  if(lib)
    add_library(${target} STATIC ${lib})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    qel_add_tests(${target} "${unit}" "${pg}" "${M_TEST_DEPS}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()
