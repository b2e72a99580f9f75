# The component table (cmake/layering.txt) on the link side.
#
# vesk_read_layering(<file>) reads the table: VESK_COMPONENTS becomes its folders from the bottom
# up, and VESK_USES_<folder> the folders that one may use. A line that names a folder defined on
# no line above it (a cycle, a typing error) or a folder defined twice stops the configuration.
#
# vesk_check_component_order(), called once every component is added, reads what each component
# library links (its DEPS, and anything a folder adds with target_link_libraries) and stops the
# configuration at the first dependency on a component its line does not name, naming both.
#
# The includes are checked against the same table by scripts/check-layering.sh.

function(vesk_read_layering file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})  # an edit reconfigures
  file(STRINGS ${file} raw)
  set(entries)
  foreach(line IN LISTS raw)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    elseif(line MATCHES "^[ \t]")  # goes on with the line above
      list(POP_BACK entries last)
      list(APPEND entries "${last} ${line}")
    else()
      list(APPEND entries "${line}")
    endif()
  endforeach()

  set(folders)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([^ \t:]+):(.*)$")
      message(FATAL_ERROR "${file}: \"${entry}\" is not \"<folder>: <folders it may use>\"")
    endif()
    set(folder ${CMAKE_MATCH_1})
    separate_arguments(uses UNIX_COMMAND "${CMAKE_MATCH_2}")
    if(folder IN_LIST folders)
      message(FATAL_ERROR "${file} names the component ${folder} twice")
    endif()
    foreach(dep IN LISTS uses)
      if(NOT dep IN_LIST folders)
        message(FATAL_ERROR "${file}: ${folder} may use ${dep}, which is on no line above it: "
                            "a component may use only the components defined before it")
      endif()
    endforeach()
    list(APPEND folders ${folder})
    set(VESK_USES_${folder} ${uses} PARENT_SCOPE)
  endforeach()
  set(VESK_COMPONENTS ${folders} PARENT_SCOPE)
  set(VESK_LAYERING_FILE ${file} PARENT_SCOPE)
endfunction()

function(vesk_check_component_order)
  foreach(folder ${VESK_COMPONENTS})
    get_filename_component(name ${folder} NAME)
    set(folder_vesk_${name} ${folder})
  endforeach()

  foreach(folder ${VESK_COMPONENTS})
    get_filename_component(name ${folder} NAME)
    set(self vesk_${name})
    if(NOT TARGET ${self})
      continue()  # a folder that has not landed yet
    endif()
    get_target_property(deps ${self} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      set(deps)
    endif()
    get_target_property(type ${self} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${self} LINK_LIBRARIES)
      if(own)
        list(APPEND deps ${own})
      endif()
    endif()
    foreach(dep ${deps})
      # A static library keeps its private dependencies as $<LINK_ONLY:...>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" dep "${dep}")
      if(NOT DEFINED folder_${dep} OR dep STREQUAL self)
        continue()
      endif()
      if(NOT folder_${dep} IN_LIST VESK_USES_${folder})
        message(FATAL_ERROR
                "component ${folder} (${self}) depends on component ${folder_${dep}} (${dep}), "
                "which ${VESK_LAYERING_FILE} does not let it use. Move the code that needs "
                "${folder_${dep}} up, or what it needs of ${folder_${dep}} down; if ${folder} "
                "should use it, name ${folder_${dep}} on the line of ${folder}, which must stand "
                "below the line of ${folder_${dep}}, in the same change.")
      endif()
    endforeach()
  endforeach()
endfunction()
