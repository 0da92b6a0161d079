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

# The velmo_* libraries that `target` links, directly or through others.
function(velmo_linked_modules target out)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${current} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^velmo_" AND TARGET ${dep} AND NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Dependencies point one way: the modules below the desktop layer never link it (nor anything
# above it), and the GTK back end links no module of the program, only the desktop core.
function(velmo_check_layers)
  set(below_desktop velmo_common velmo_runtime velmo_storage velmo_http velmo_sse velmo_config velmo_settings
      velmo_credentials velmo_datadir velmo_login_shell velmo_guarded)
  foreach(module IN LISTS below_desktop)
    velmo_linked_modules(${module} linked)
    foreach(dep IN LISTS linked)
      if(NOT dep IN_LIST below_desktop)
        message(FATAL_ERROR "${module} sits below the desktop layer but links ${dep}")
      endif()
    endforeach()
  endforeach()
  velmo_linked_modules(velmo_desktop_gtk linked)
  foreach(dep IN LISTS linked)
    if(NOT dep MATCHES "^velmo_(desktop|common)$")
      message(FATAL_ERROR "the GTK back end links ${dep}; it may link only the desktop core")
    endif()
  endforeach()
endfunction()
