# A house's rooms (stream-host/<room>/ and client-vh/<room>/, each its own library) include only
# their own headers and those of the rooms their library links. The one include directory is the
# repository root, so a header of a room above would still be found; this check, run before the
# target compiles, refuses it.
set(LARKSPOOL_ROOMED_HOUSES stream-host client-vh)

function(larkspool_linked_targets target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Deferred to the end of the configuration, when every target the room links exists.
function(larkspool_room_includes target)
  # A deferred call reads its variables when it runs: the name goes in as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL larkspool_room_includes_now ${target})")
endfunction()

function(larkspool_room_includes_now target)
  larkspool_linked_targets(${target} linked)
  set(allowed "")
  foreach(t ${linked})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
    list(APPEND allowed "${relative}/")
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  get_target_property(dir ${target} SOURCE_DIR)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX "/tests/")
  set(stamp ${CMAKE_BINARY_DIR}/room-includes/${target}.stamp)
  set(inputs ${CMAKE_BINARY_DIR}/room-includes/${target}.cmake)
  file(WRITE ${inputs} "set(ROOM_TARGET ${target})\nset(ROOM_HOUSES \"${LARKSPOOL_ROOMED_HOUSES}\")\n"
                       "set(ROOM_ALLOWED \"${allowed}\")\nset(ROOM_FILES \"${files}\")\n")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOM_INPUTS=${inputs} -DROOM_STAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_room_includes.cmake
    DEPENDS ${files} ${inputs} ${PROJECT_SOURCE_DIR}/cmake/check_room_includes.cmake
    COMMENT "Checking the includes of ${target} against the rooms it links"
    VERBATIM)
  add_custom_target(${target}_room_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_room_includes)
endfunction()
