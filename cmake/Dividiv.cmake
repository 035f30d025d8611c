# Build helpers shared by every folder of the tree.

# Warnings for our own code; -Werror when DIVIDIV_WERROR is on (CI).
function(dividiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wformat=2
                                           -Wno-format-nonliteral -Wnon-virtual-dtor)
  if(DIVIDIV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One GoogleTest executable per test source. Every case is discovered and run
# as its own process, so process-wide singletons start fresh in each case.
#   dividiv_add_test(<source.cpp> LIBS <libs...> [LABELS <labels...>] [RESOURCE_LOCK <name>])
function(dividiv_add_test source)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "LIBS;LABELS;PROPERTIES" ${ARGN})
  get_filename_component(name "${source}" NAME_WE)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  if(folder STREQUAL "tests" OR folder STREQUAL "integration")
    get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
    if(folder STREQUAL "integration")
      get_filename_component(parent "${parent}" DIRECTORY)
    endif()
    get_filename_component(folder "${parent}" NAME)
  endif()
  set(target "${folder}_${name}")
  add_executable(${target} "${source}")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_compile_definitions(${target} PRIVATE DIVIDIV_BIN_DIR="${DIVIDIV_BIN_DIR}"
                                               DIVIDIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  dividiv_warnings(${target})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${ARG_PROPERTIES})
endfunction()

# A libFuzzer target (fuzz preset only).
function(dividiv_add_fuzzer source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endfunction()
