# Helpers that module folders use, so that adding a module touches only its own folder.

set(VELMO_PCH_HEADERS
  <nlohmann/json.hpp>
  <fmt/format.h>
  <string>
  <vector>
  <map>
  <memory>
  <functional>
  <optional>
  <expected>
  <filesystem>
  <mutex>
  <thread>
  <stop_token>)

# velmo_module(NAME [CORE] DEPS lib... [COMMANDS file... [COMMAND_DEPS lib...]]): a static
# library from every .cpp in the calling folder. CORE marks it as part of velmo_core. The files
# named by COMMANDS (the module's interface commands) form a second library NAME_commands over
# NAME and the dispatcher, so that the module itself needs no part of the desktop layer.
function(velmo_module name)
  cmake_parse_arguments(ARG "CORE" "" "DEPS;SOURCES;COMMANDS;COMMAND_DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(command_sources)
  foreach(file IN LISTS ARG_COMMANDS)
    list(APPEND command_sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(command_sources)
    list(REMOVE_ITEM sources ${command_sources})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${VELMO_PCH_HEADERS})
  if(ARG_CORE)
    set_property(GLOBAL APPEND PROPERTY VELMO_CORE_MODULES ${name})
  endif()
  if(command_sources)
    add_library(${name}_commands STATIC ${command_sources})
    target_link_libraries(${name}_commands PUBLIC ${name} velmo_commands ${ARG_COMMAND_DEPS})
    target_precompile_headers(${name}_commands PRIVATE ${VELMO_PCH_HEADERS})
    if(ARG_CORE)
      set_property(GLOBAL APPEND PROPERTY VELMO_CORE_MODULES ${name}_commands)
    endif()
  endif()
endfunction()

# velmo_tests(NAME DEPS lib... [LABELS l...] [SOURCES f...]): a GoogleTest executable from every
# *_test.cpp in the calling folder, its cases registered with ctest.
function(velmo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(${name} PRIVATE ${VELMO_PCH_HEADERS} <gtest/gtest.h>)
  # One variable only: a list here would split the properties that follow it (labels, timeout).
  # Code that needs the folders at compile time has VELMO_TEST_SOURCE_DIR and VELMO_TEST_BUILD_DIR.
  set(props ENVIRONMENT "VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${name} PRIVATE VELMO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMO_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props} TIMEOUT 300)
endfunction()
