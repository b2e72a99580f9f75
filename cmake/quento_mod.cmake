# The quento mod's payload (Mods/Quento in the tree) ships beside the program: the build keeps
# a copy in <build>/Mods/Quento, refreshed whenever a file of it changes, is added or removed,
# and `cmake --install` puts it beside the installed program. The installer finds it there
# (ResolveBundledQuentoRoot looks beside the program first), also for `make run`.
#
# A top-level Runtime folder (where a deployed mod keeps its outbox) is never shipped.

set(VESK_QUENTO_SOURCE ${PROJECT_SOURCE_DIR}/Mods/Quento)
file(GLOB_RECURSE vesk_quento_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${VESK_QUENTO_SOURCE} ${VESK_QUENTO_SOURCE}/*)
list(FILTER vesk_quento_files EXCLUDE REGEX "^Runtime/")
list(SORT vesk_quento_files)
set(vesk_quento_inputs)
foreach(f ${vesk_quento_files})
  list(APPEND vesk_quento_inputs ${VESK_QUENTO_SOURCE}/${f})
endforeach()
# The file list is part of the command, so a removed file also makes the copy run again.
string(REPLACE ";" "|" vesk_quento_list "${vesk_quento_files}")
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/Mods/quento.stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${VESK_QUENTO_SOURCE} -DDST=${PROJECT_BINARY_DIR}/Mods/Quento
          "-DFILES=${vesk_quento_list}" -DSTAMP=${PROJECT_BINARY_DIR}/Mods/quento.stamp
          -P ${PROJECT_SOURCE_DIR}/cmake/mirror_files.cmake
  DEPENDS ${vesk_quento_inputs} ${PROJECT_SOURCE_DIR}/cmake/mirror_files.cmake
  COMMENT "Copying the quento mod beside vesk-server"
  VERBATIM)
add_custom_target(vesk_quento_payload ALL DEPENDS ${PROJECT_BINARY_DIR}/Mods/quento.stamp)
add_dependencies(vesk-server vesk_quento_payload)

install(TARGETS vesk-server RUNTIME DESTINATION bin)
install(DIRECTORY ${VESK_QUENTO_SOURCE} DESTINATION bin/Mods
        REGEX "/Mods/Quento/Runtime$" EXCLUDE)
