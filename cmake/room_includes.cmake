# Every production target (each library and program; not the tests, testkit/, the benchmarks, the
# fuzzers or the page generators) reads only its own headers and those of the targets whose usage
# its links give it: its direct links, and what those pass on through their PUBLIC and INTERFACE
# links. No production target reads a test's header or testkit/'s, nor another target's detail/
# headers: those stay inside the target that owns them. The one include directory is the
# repository root, so any header would be found; the check reads the compiler's own dependency
# output after each compile (cmake/room_check.py, the compiler launcher), so angle, quoted and
# relative includes, and those inside an .inl, all count. A refusal fails that compile.
#
# Links alone do not keep the layers: a link added the wrong way round would pass the headers on.
# Each layer rule names targets and the targets above them (patterns matched against the whole
# name); such a target never links them and never reads their headers, whatever its links say. A
# target several rules name keeps them all.
find_program(LARKSPOOL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(LARKSPOOL_PYTHON3 NAMES python3 REQUIRED)
set(LARKSPOOL_ROOM_RULES ${CMAKE_BINARY_DIR}/room-rules.txt)
# What capture, input, the encoder, sound and the host agree on sits below all of them.
set(LARKSPOOL_ROOM_LAYERS
  "stream_contract stream_encode|stream_capture|stream_input|stream_audio|stream_host[a-z_]*"
  # The host sits above the capture, the encoder, the sound and the injector.
  "stream_encode|stream_capture|stream_input|stream_audio stream_host[a-z_]*"
  # Of the host's rooms, only its desktop sessions (and the start that runs them) join the capture
  # and the injector to the sessions: a launch reads down from the start, never back up.
  "stream_host_(controls|state|media|session|service|display|rendezvous) stream_capture|stream_input|stream_host_desktop|stream_host_start|stream_host_life"
  "stream_host_desktop stream_host_start|stream_host_life"
  # The host's life runs the start; the start never reads back up into it.
  "stream_host_start stream_host_life"
  # The display room keeps the virtual display's driver file through the host state, as the
  # pairing service does: it never reaches the service.
  "stream_host_display stream_host_service"
  # The bridge's shared state holds the running host by its controls alone: of the host it reads
  # only the contract, never the handle and the state behind them.
  "client_vh_context stream_host|stream_host_(state|media|session|service|display|desktop|rendezvous|start|life)")
set(LARKSPOOL_ROOM_LAUNCHER ${LARKSPOOL_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/room_check.py ${LARKSPOOL_ROOM_RULES})

# The targets whose headers `target` may read besides its own.
function(larkspool_usage_closure target out)
  get_target_property(type ${target} TYPE)
  set(queue "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND queue ${direct})
    endif()
  endif()
  set(seen "")
  while(queue)
    list(POP_FRONT queue current)
    # A link-only dependency passes on no headers.
    if(current MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(passed ${current} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND queue ${passed})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(larkspool_production_target target out)
  set(result FALSE)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(test_program ${target} LARKSPOOL_TEST_PROGRAM)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
  if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT imported AND NOT test_program
     AND NOT relative MATCHES "^(testkit|bench|fuzz|tools)(/|$)" AND NOT relative MATCHES "(^|/)tests(/|$)")
    set(result TRUE)
    # A helper program the tests start is test code too, wherever it is declared.
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(source MATCHES "(^|/)tests/")
        set(result FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Run at the end of the configuration, when every target and link exists.
function(larkspool_write_room_rules)
  larkspool_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(rules "root ${PROJECT_SOURCE_DIR}\nbuild ${CMAKE_BINARY_DIR}\n")
  foreach(t ${targets})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
      string(APPEND rules "dir ${t} ${relative}\n")
    else()
      get_target_property(sources ${t} SOURCES)
      foreach(source ${sources})
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE absolute)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${absolute} NORMALIZE inside)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${absolute} NORMALIZE generated)
        if(inside AND NOT generated)
          file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
          string(APPEND rules "source ${t} ${relative}\n")
        endif()
      endforeach()
    endif()
    larkspool_production_target(${t} production)
    if(production)
      larkspool_usage_closure(${t} allowed)
      foreach(layer ${LARKSPOOL_ROOM_LAYERS})
        string(REPLACE " " ";" layer "${layer}")
        list(GET layer 0 lower)
        list(GET layer 1 upper)
        if(t MATCHES "^(${lower})$")
          foreach(reached ${allowed})
            if(reached MATCHES "^(${upper})$")
              message(FATAL_ERROR "${t} links ${reached}, which sits above it (LARKSPOOL_ROOM_LAYERS)")
            endif()
          endforeach()
          string(APPEND rules "above ${t} ${upper}\n")
        endif()
      endforeach()
      list(JOIN allowed "," allowed)
      string(APPEND rules "check ${t} ${allowed}\n")
    endif()
  endforeach()
  file(WRITE ${LARKSPOOL_ROOM_RULES} "${rules}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL larkspool_write_room_rules)
