# The layers of the source tree and what each folder's files may include:
# a layer never includes one above it. Checked when the build is configured,
# so a wrong include fails at once, naming the file and the line.
#
#   app/                                the tools' mains and command lines
#   api/, include/, python/             the public faces (python/: the header only)
#   recordings/, single_pair/           files on disk: lists, pipeline, reports
#   checking/                           vertical disparity of rectified pairs, drift
#   core/                               the rectifier: calibration in, images out
#   calibration/, imaging/              calibration files; resampling
#   geometry/, imagefiles/, text/       the bottom
# Also a test: cmake -P cmake/layers.cmake.
cmake_policy(SET CMP0057 NEW)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(layer_geometry geometry)
set(layer_text text)
set(layer_imagefiles imagefiles)
set(layer_imaging imaging geometry)
set(layer_calibration calibration geometry text)
set(layer_core core calibration imaging geometry)
set(layer_checking checking core calibration imaging geometry)
set(layer_recordings recordings checking core calibration imaging geometry imagefiles text)
set(layer_single_pair single_pair core calibration imaging geometry imagefiles text)
set(layer_api api recordings checking core calibration imaging geometry imagefiles text)
set(layer_python python)
set(layer_app app recordings single_pair checking core calibration imaging geometry imagefiles text)

foreach(folder geometry text imagefiles imaging calibration core checking recordings single_pair api python
               app)
  file(GLOB sources ${root}/${folder}/*.cpp ${root}/${folder}/*.hpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" included ${line})
      if(NOT included IN_LIST layer_${folder})
        message(FATAL_ERROR "${source}: ${line}: ${folder}/ may include only from "
                            "${layer_${folder}} (see cmake/layers.cmake)")
      endif()
    endforeach()
  endforeach()
endforeach()
