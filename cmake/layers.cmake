# The layering of the source folders, from cmake/layers.txt. Every target of
# ours sees our headers only through an include folder made here in the build
# tree, holding links to its own folder and to what that folder's line
# allows; a header across an arrow the table does not allow is simply not
# found, and the build stops there. Links between our targets are held to
# the same table. Called once, at the end of the top-level CMakeLists.txt:
#
#   varnel_apply_layers()

set(VARNEL_LAYERS_FILE ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VARNEL_LAYERS_FILE})

# VARNEL_LAYERS: the folders; VARNEL_USES_<folder>: what each may use.
file(STRINGS ${VARNEL_LAYERS_FILE} _varnel_lines)
set(VARNEL_LAYERS "")
foreach(_line IN LISTS _varnel_lines)
  if(_line MATCHES "^[ \t]*(#.*)?$")
    continue()
  endif()
  if(NOT _line MATCHES "^([A-Za-z0-9_-]+):([A-Za-z0-9_./ \t-]*)$")
    message(FATAL_ERROR "cmake/layers.txt: \"${_line}\" is not \"folder: what it may use\"")
  endif()
  list(APPEND VARNEL_LAYERS ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "[^ \t]+" VARNEL_USES_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

# The include folder of one top-level folder, made afresh at each configure.
function(_varnel_layer_dir folder out)
  set(dir ${CMAKE_BINARY_DIR}/layers/${folder})
  get_property(made GLOBAL PROPERTY _VARNEL_LAYER_MADE_${folder})
  if(NOT made)
    file(REMOVE_RECURSE ${dir})
    foreach(name IN ITEMS ${folder} ${VARNEL_USES_${folder}})
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${name})
        message(FATAL_ERROR "cmake/layers.txt: ${folder}'s line names ${name}, which does not exist")
      endif()
      get_filename_component(parent ${dir}/${name} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${name} ${dir}/${name} SYMBOLIC)
    endforeach()
    set_property(GLOBAL PROPERTY _VARNEL_LAYER_MADE_${folder} TRUE)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Every target defined in `source_dir` and below, with the top-level folder
# it belongs to in VARNEL_LAYER.
function(_varnel_collect source_dir)
  get_property(targets DIRECTORY ${source_dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source_dir})
    string(REGEX REPLACE "/.*" "" folder "${rel}")
    if(NOT folder IN_LIST VARNEL_LAYERS)
      message(FATAL_ERROR "${t}: its folder ${folder}/ has no line in cmake/layers.txt")
    endif()
    set_property(TARGET ${t} PROPERTY VARNEL_LAYER ${folder})
    set_property(GLOBAL APPEND PROPERTY _VARNEL_LAYER_TARGETS ${t})
  endforeach()
  get_property(subdirs DIRECTORY ${source_dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    _varnel_collect(${d})
  endforeach()
endfunction()

function(varnel_apply_layers)
  get_property(subdirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    _varnel_collect(${d})
  endforeach()
  get_property(targets GLOBAL PROPERTY _VARNEL_LAYER_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(folder ${t} VARNEL_LAYER)
    _varnel_layer_dir(${folder} dir)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${t} INTERFACE ${dir})
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      # Public: whoever links the target reads its headers, and they include
      # what its folder may use.
      target_include_directories(${t} PUBLIC ${dir})
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      if(NOT TARGET ${l})
        continue()
      endif()
      get_target_property(other ${l} VARNEL_LAYER)
      if(other AND NOT other STREQUAL folder AND NOT other IN_LIST VARNEL_USES_${folder})
        message(FATAL_ERROR "${t} links ${l}, but cmake/layers.txt does not let ${folder}/ use "
                            "${other}/")
      endif()
    endforeach()
  endforeach()
endfunction()
