# cmake -P runtime_depends.cmake: the Debian packages that the application loads at run time without linking to
# them, which dpkg-shlibdeps cannot see: the QML modules its views import (found by qmlimportscanner) and the
# platform plugin for X11. Each module's qmldir is looked up with dpkg -S, so the list follows the views.
#   SCANNER   qmlimportscanner
#   VIEWS     the folder of the application's QML files
#   QML_DIR   Qt's QML import folder
#   PLUGINS   Qt's plugin folder
#   OUTPUT    the file to write: one line, the packages separated by ", "
foreach(variable SCANNER VIEWS QML_DIR PLUGINS OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "runtime_depends.cmake: ${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND ${SCANNER} -rootPath ${VIEWS} -importPath ${QML_DIR}
                OUTPUT_VARIABLE imports RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "qmlimportscanner failed on ${VIEWS}")
endif()

set(files ${PLUGINS}/platforms/libqxcb.so)
string(JSON count LENGTH "${imports}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON path ERROR_VARIABLE none GET "${imports}" ${i} path)
  if(NOT none AND EXISTS ${path}/qmldir)
    list(APPEND files ${path}/qmldir)
  endif()
endforeach()

set(packages)
foreach(file ${files})
  execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "no installed Debian package holds ${file}")
  endif()
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  list(APPEND packages ${owner})
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)
list(JOIN packages ", " line)
file(WRITE ${OUTPUT} "${line}\n")
