# Installs a vort build tree into a scratch prefix, compiles every installed
# header alone, then configures, builds and runs the consumer project against
# it with find_package(vort).
#   -DVORT_BINARY_DIR=  the build tree to install
#   -DCONSUMER_SOURCE_DIR=  this directory
#   -DWORK_DIR=  scratch directory (emptied first)
#   -DGENERATOR=, -DCXX_COMPILER=, -DCXX_FLAGS=  to build the consumer like vort
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

run("${CMAKE_COMMAND}" --install "${VORT_BINARY_DIR}" --prefix "${prefix}")
foreach(installed include/vort/CVector.h include/vort/CMatrix.h include/vort/CTensor.h
        include/vort/CFilter.h include/vort/NFilter.h include/vort/NMath.h
        include/vort/COpticFlowPart.h include/vort/vortmiddlebury.h include/vort/Image.h
        bin/vort lib/libvort.a
        lib/cmake/vort/vortConfig.cmake lib/cmake/vort/vortConfigVersion.cmake
        lib/cmake/vort/vortTargets.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${prefix}/${installed}")
  endif()
endforeach()

# Every installed header compiles on its own, as the first and only include.
file(GLOB installedHeaders "${prefix}/include/vort/*.h")
list(LENGTH installedHeaders headerCount)
if(headerCount LESS 10)
  message(FATAL_ERROR "only ${headerCount} headers installed in ${prefix}/include/vort")
endif()
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
foreach(header ${installedHeaders})
  get_filename_component(name "${header}" NAME)
  set(source "${WORK_DIR}/alone_${name}.cpp")
  file(WRITE "${source}" "#include <vort/${name}>\n")
  run("${CXX_COMPILER}" -std=c++17 -fsyntax-only -Wall -Wextra ${flags} "-I${prefix}/include"
      "${source}")
endforeach()

run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Release)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer" "${WORK_DIR}")

# The installed command finds its video module from its own folder:
# libavformat reads the consumer's PNG as a video of one frame.
if(VIDEO_MODULE)
  run("${prefix}/bin/vort" frames "${WORK_DIR}/consumer.png" -o "${WORK_DIR}/frames")
  if(NOT EXISTS "${WORK_DIR}/frames/frame_000001.png")
    message(FATAL_ERROR "the installed vort read no frame through its video module")
  endif()
endif()
