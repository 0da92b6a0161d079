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

# Precompiled headers speed up a cold build, but each build folder makes its own, whose bytes
# differ, so a compiler cache cannot share results between clones: with a cache they are off.
if(NOT DEFINED VELMO_PCH)
  if(CCACHE_PROGRAM)
    set(VELMO_PCH OFF)
  else()
    set(VELMO_PCH ON)
  endif()
endif()
set(VELMO_PCH ${VELMO_PCH} CACHE BOOL "Precompiled headers (off by default when ccache is found)")

set(VELMO_TEST_UNITY_BATCH 24 CACHE STRING "Test files compiled together in one unit (1: each alone)")
set(VELMO_UNITY_BATCH 16 CACHE STRING "Source files of a module compiled together in one unit (1: each alone)")

# Test code is most of a cold build and runs briefly, so it is compiled without optimisation and
# with line tables only (enough for a backtrace); the libraries it tests keep the build type's
# flags. "-O0;-g" here gives a test's variables to a debugger.
set(VELMO_TEST_CODE_FLAGS "-O0;-g1" CACHE STRING "Compile options of the code under tests/ in RelWithDebInfo")

function(velmo_precompile target)
  if(VELMO_PCH)
    target_precompile_headers(${target} PRIVATE ${VELMO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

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
  velmo_batch_units(${name} "${sources}" ${VELMO_UNITY_BATCH} sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${ARG_DEPS})
  velmo_precompile(${name})
  if(ARG_CORE)
    set_property(GLOBAL APPEND PROPERTY VELMO_CORE_MODULES ${name})
  endif()
  if(command_sources)
    velmo_batch_units(${name}_commands "${command_sources}" ${VELMO_UNITY_BATCH} command_sources)
    add_library(${name}_commands STATIC ${command_sources})
    target_include_directories(${name}_commands PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name}_commands PUBLIC ${name} velmo_commands ${ARG_COMMAND_DEPS})
    velmo_precompile(${name}_commands)
    if(ARG_CORE)
      set_property(GLOBAL APPEND PROPERTY VELMO_CORE_MODULES ${name}_commands)
    endif()
  endif()
endfunction()

# The folders of this build, for the tests (one small generated file: see test_paths.hpp).
function(velmo_add_test_paths)
  configure_file(${CMAKE_SOURCE_DIR}/tests/support/test_paths.cpp.in ${CMAKE_BINARY_DIR}/test_paths.cpp @ONLY)
  add_library(velmo_test_paths STATIC ${CMAKE_BINARY_DIR}/test_paths.cpp)
  target_include_directories(velmo_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# Source files compile together, `batch` at a time: the headers they share (the standard
# library, JSON, gtest, fixtures) are read and their templates instantiated once per unit instead
# of once per file. The units include the sources by their path in the source tree (relative to
# the tree's top, which the target must have among its include folders), so that they read the
# same in every clone and a compiler cache can share them. A file with the property
# VELMO_ALONE set compiles on its own.
function(velmo_batch_units name sources batch out)
  set(units)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(alone ${source} VELMO_ALONE)
    # Generated files and files outside the tree compile on their own.
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(FIND "${source}" "${CMAKE_BINARY_DIR}/" in_build)
    if(batch LESS_EQUAL 1 OR alone OR relative MATCHES "^\\.\\./" OR in_build EQUAL 0)
      list(APPEND units ${source})
    else()
      list(APPEND batched ${source})
    endif()
  endforeach()
  set(text)
  set(index 0)
  list(LENGTH batched count)
  foreach(source IN LISTS batched)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR in_batch "${index} % ${batch}")
    if(in_batch EQUAL 0 OR index EQUAL count)
      math(EXPR number "(${index} - 1) / ${batch}")
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${number}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// Generated: source files compiled together.\n${text}")
      list(APPEND units ${unit})
      set(text)
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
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
  velmo_batch_units(${name} "${sources}" ${VELMO_TEST_UNITY_BATCH} units)
  add_executable(${name} ${units})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmo_test_paths GTest::gtest GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  velmo_precompile(${name} <gtest/gtest.h>)
  # One variable only: a list here would split the properties that follow it (labels, timeout).
  # Code that needs the folders uses support/test_paths.hpp.
  set(props ENVIRONMENT "VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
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

# The library targets made in `dir` and the folders below it.
function(velmo_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmo_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The module of a target: its folder under src/ ("agent/mod"), or "" for a target made elsewhere.
function(velmo_target_module target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH module ${CMAKE_SOURCE_DIR}/src ${dir})
  if(module MATCHES "^\\.\\.")
    set(module "")
  endif()
  set(${out} ${module} PARENT_SCOPE)
endfunction()

# Dependencies point one way, by the layers of src/layers.txt (the file scripts/check-layers reads
# for the includes): a module's library links the modules of the layers below its own, and one
# beside it where the file allows it; a command library (NAME_commands) may also link the
# dispatcher and the desktop layer. The GTK back end links no module of the program, only the
# desktop core.
function(velmo_check_layers)
  set(layers_file ${CMAKE_SOURCE_DIR}/src/layers.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${layers_file})
  file(STRINGS ${layers_file} lines)
  set(number 0)
  set(allowed)
  foreach(line IN LISTS lines)
    if(line MATCHES "^layer:(.*)$")
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "[ \t]+" ";" names "${CMAKE_MATCH_1}")
      foreach(name IN LISTS names)
        set(layer_${name} ${number})
      endforeach()
    elseif(line MATCHES "^allow:[ \t]*([^ \t]+)[ \t]*->[ \t]*([^ \t]+)[ \t]*$")
      list(APPEND allowed "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
    endif()
  endforeach()

  velmo_directory_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    velmo_target_module(${target} module)
    if(NOT type MATCHES "LIBRARY$" OR module STREQUAL "")
      continue()
    endif()
    if(NOT DEFINED layer_${module})
      message(FATAL_ERROR "${target}: src/layers.txt does not place the module ${module}")
    endif()
    set(may_reach_up OFF)
    if(target MATCHES "_commands$" AND NOT module STREQUAL "commands")
      set(may_reach_up ON)
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(NOT dep MATCHES "^velmo_" OR NOT TARGET ${dep})
        continue()
      endif()
      velmo_target_module(${dep} dep_module)
      set(reached ${dep_module})
      # A command library brings the dispatcher with it.
      if(dep MATCHES "_commands$" AND NOT dep_module STREQUAL "commands")
        list(APPEND reached commands)
      endif()
      foreach(other IN LISTS reached)
        if(other STREQUAL "" OR other STREQUAL module)
          continue()
        endif()
        if(layer_${other} LESS layer_${module} OR "${module}>${other}" IN_LIST allowed)
          continue()
        endif()
        if(may_reach_up AND other MATCHES "^(commands|desktop)$")
          continue()
        endif()
        message(FATAL_ERROR "${target} (${module}, layer ${layer_${module}}) links ${dep} (${other}, layer "
                            "${layer_${other}}): src/layers.txt puts it above or beside without allowing it")
      endforeach()
    endforeach()
  endforeach()

  velmo_linked_modules(velmo_desktop_gtk linked)
  foreach(dep IN LISTS linked)
    if(NOT dep MATCHES "^velmo_(desktop|common)$")
      message(FATAL_ERROR "the GTK back end links ${dep}; it may link only the desktop core")
    endif()
  endforeach()
endfunction()

# Gives every target made under `dir` (its subfolders included) the test code's options, after
# the build type's own. A target that needs speed sets the property VELMO_OPTIMIZED to keep them.
function(velmo_test_code_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(optimized ${target} VELMO_OPTIMIZED)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT optimized)
      target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${VELMO_TEST_CODE_FLAGS}>"
                                                "$<$<CONFIG:Release,MinSizeRel>:-O0>")
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    velmo_test_code_options(${folder})
  endforeach()
endfunction()
