# Each source folder is one static library made of every *.cpp in it; files whose
# name ends in _main.cpp are programs and stay out of the library.
function(quillon_library name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()

function(quillon_program name source)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
endfunction()

# Every test runs inside a private network and mount namespace (loopback only).
set(QUILLON_NETNS ${PROJECT_SOURCE_DIR}/tests/netns/run-in-netns)
# Limits of one test; a sanitized build runs several times slower.
if(QUILLON_SANITIZE)
  set(QUILLON_UNIT_TIMEOUT 900)
  set(QUILLON_E2E_TIMEOUT 1800)
else()
  set(QUILLON_UNIT_TIMEOUT 300)
  set(QUILLON_E2E_TIMEOUT 600)
endif()

# One test program per test folder, made of every test_*.cpp in it; each case is
# its own CTest test so that the suite runs in parallel.
function(quillon_test_folder folder)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/test_*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  add_executable(${tname} ${srcs})
  target_link_libraries(${tname} PRIVATE ${Q_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${tname} PRIVATE
    QUILLON_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${tname} PROPERTIES CROSSCOMPILING_EMULATOR ${QUILLON_NETNS})
  gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUILLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT ${QUILLON_UNIT_TIMEOUT})
endfunction()

# Black-box tests in Python, each file one CTest test.
function(quillon_e2e_tests)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_*.py)
  foreach(f ${files})
    get_filename_component(n ${f} NAME_WE)
    add_test(NAME e2e_${n}
      COMMAND ${QUILLON_NETNS} /usr/bin/python3 -m pytest -q -p no:cacheprovider ${f})
    set_tests_properties(e2e_${n} PROPERTIES TIMEOUT ${QUILLON_E2E_TIMEOUT}
      ENVIRONMENT "QUILLON_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QUILLON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
