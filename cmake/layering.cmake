# The component order. VESK_COMPONENTS lists the folders under src/ from the bottom up; a
# component may use only the components listed before it. vesk_check_component_order(), called
# once every component is added, reads what each component library links (its DEPS, and
# anything a folder adds with target_link_libraries) and stops the configuration at the first
# dependency on a component listed at or after its own place, naming both.
#
# The includes are checked against the same list by scripts/check-layering.sh.

function(vesk_check_component_order)
  set(index 0)
  foreach(folder ${VESK_COMPONENTS})
    get_filename_component(name ${folder} NAME)
    if(DEFINED place_vesk_${name})
      message(FATAL_ERROR "VESK_COMPONENTS names the component ${name} twice")
    endif()
    set(place_vesk_${name} ${index})
    set(folder_vesk_${name} ${folder})
    math(EXPR index "${index} + 1")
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
      if(NOT DEFINED place_${dep} OR dep STREQUAL self)
        continue()
      endif()
      if(place_${dep} GREATER place_${self})
        message(FATAL_ERROR
                "component ${folder} (${self}) depends on component ${folder_${dep}} (${dep}), "
                "which VESK_COMPONENTS lists after it: a component may use only the components "
                "listed before it. Move the code that needs ${folder_${dep}} up, or what it "
                "needs of ${folder_${dep}} down, or reorder VESK_COMPONENTS if the order is "
                "wrong (and docs/DESIGN.md with it).")
      endif()
    endforeach()
  endforeach()
endfunction()
