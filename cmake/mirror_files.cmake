# cmake -DSRC=<folder> -DDST=<folder> -DFILES=<a|b/c|...> -DSTAMP=<file> -P mirror_files.cmake
#
# Makes DST hold exactly the listed files of SRC (paths relative to both): each copied when it
# differs, every other file under DST removed, except under a top-level Runtime folder. Then
# touches STAMP.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
foreach(f ${files})
  get_filename_component(dir ${DST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${SRC}/${f} ${DST}/${f} ONLY_IF_DIFFERENT)
endforeach()
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${DST} ${DST}/*)
foreach(f ${present})
  if(NOT f MATCHES "^Runtime/" AND NOT f IN_LIST files)
    file(REMOVE ${DST}/${f})
  endif()
endforeach()
file(TOUCH ${STAMP})
