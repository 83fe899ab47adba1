# Shared build settings and helpers for every directory of the project.

if(ZOV_WINDOWS)
  # Wine's dbghelp reads DWARF 4 only; static runtimes so every binary runs
  # on a bare prefix (a missing DLL shows only as exit status 53).
  add_compile_options(-gdwarf-4 -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
else()
  # The bench presets turn the sanitizers off (benchmarks measure the code
  # as it ships).
  option(ZOV_SANITIZE "Host build with AddressSanitizer and UBSan" ON)
  add_compile_options(-g -Wall -Wextra -Wno-unused-parameter -fno-omit-frame-pointer)
  if(ZOV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# zov_product_binary(<target>): a binary of the checker and its platform,
# laid out for a cheap load under Wine.
# - Sections start on page boundaries in the file as in memory, so that the
#   loader maps the file instead of reading the whole image into fresh
#   memory: only the pages a run touches are brought in, and fresh pages are
#   dear (the tool DLL alone is 5 MB of code and data).
# - The DWARF goes to a file beside the binary (<file>.debug, named by the
#   binary's debug link, where debuggers look for it): it would otherwise be
#   mapped with the image, and it is most of a binary's bytes.
# The programs a report names keep their debug information in place.
function(zov_product_binary target)
  if(NOT ZOV_WINDOWS)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--file-alignment,0x1000)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# A test's time limit only catches a hang: on a busy machine with two cores
# a test takes many times what it takes on an idle one, so no test gets less
# than this (a TIMEOUT of a test's own only raises it).
set(ZOV_TEST_LEAST_TIMEOUT 1200 CACHE STRING "Least ctest timeout in seconds")

# Wine's server is kept warm for a whole ctest run by a fixture pair.
function(zov_wine_fixture)
  if(ZOV_WINDOWS AND NOT TEST wine_server_start)
    add_test(NAME wine_server_start
             COMMAND ${CMAKE_SOURCE_DIR}/tools/winerun --start-server)
    add_test(NAME wine_server_stop
             COMMAND ${CMAKE_SOURCE_DIR}/tools/winerun --stop-server)
    set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
    set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 600)
  endif()
endfunction()

function(zov_add_googletest)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
  zov_wine_fixture()
endfunction()

# Label, timeout and, on Windows, the warm Wine server every test needs.
function(_zov_test_properties name label timeout)
  if(NOT label)
    message(FATAL_ERROR "${name}: a test needs a LABEL naming its area")
  endif()
  if(NOT timeout OR timeout LESS ZOV_TEST_LEAST_TIMEOUT)
    set(timeout ${ZOV_TEST_LEAST_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  if(ZOV_WINDOWS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# zov_test(NAME <name> LABEL <area> SOURCES <files...> [LIBS <libs...>]
#          [TIMEOUT <s>] [NO_GTEST_MAIN] [ARGS <args...>] [DEPENDS_TARGETS <t...>])
# Builds a test program (GoogleTest unless NO_GTEST) and registers it with
# ctest under the area label. Windows programs run under tools/winerun.
function(zov_test)
  cmake_parse_arguments(T "NO_GTEST;NO_GTEST_MAIN" "NAME;LABEL;TIMEOUT"
                        "SOURCES;LIBS;ARGS;DEPENDS_TARGETS;INCLUDES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  endif()
  if(NOT T_NO_GTEST)
    if(T_NO_GTEST_MAIN)
      target_link_libraries(${T_NAME} PRIVATE gtest gmock)
    else()
      target_link_libraries(${T_NAME} PRIVATE gtest_main gmock)
    endif()
  endif()
  if(T_DEPENDS_TARGETS)
    add_dependencies(${T_NAME} ${T_DEPENDS_TARGETS})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  _zov_test_properties(${T_NAME} "${T_LABEL}" "${T_TIMEOUT}")
  if(ZOV_WINDOWS)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT ZOV_WINE_WARM=1)
  endif()
endfunction()

# zov_script_test(NAME <name> LABEL <area> COMMAND <cmd...> [TIMEOUT <s>])
# Registers a test that is a script (Python, shell) run on the host.
function(zov_script_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  _zov_test_properties(${T_NAME} "${T_LABEL}" "${T_TIMEOUT}")
endfunction()

# zov_bench(NAME <name> SOURCES <files...> [LIBS <libs...>])
# A benchmark program: built by the `bench` target, never a test.
function(zov_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZOV_BENCHES ${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

# zov_require(<what> <targets...>): every layer <what> builds on must be
# configured; a missing one fails the configuration rather than leave tests
# out unnoticed. Only when areas are left out on purpose (ZOV_SKIP) is <what>
# left out too, with a note (its own folder then returns).
function(zov_require what)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      if(ZOV_SKIP)
        message(STATUS "${what}: left out, ${t} is not configured (ZOV_SKIP=${ZOV_SKIP})")
      else()
        message(FATAL_ERROR "${what} needs ${t}, which this configuration lacks")
      endif()
    endif()
  endforeach()
endfunction()
