# Reads cmake/layers.txt into TAVRIN_LAYERS (the layers, lowest first) and
# TAVRIN_LAYER_DEPS_<layer> (the layers it links directly, in link order).
# A layer may name only layers above it in the file.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/layers.txt)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt tavrin_layer_lines REGEX "^[a-z]")
set(TAVRIN_LAYERS)
foreach(line IN LISTS tavrin_layer_lines)
  string(REGEX REPLACE "[ \t]+" ";" words "${line}")
  list(POP_FRONT words layer)
  foreach(dep IN LISTS words)
    if(NOT dep IN_LIST TAVRIN_LAYERS)
      message(FATAL_ERROR "cmake/layers.txt: ${layer} uses ${dep}, which is not a layer listed before it")
    endif()
  endforeach()
  list(APPEND TAVRIN_LAYERS ${layer})
  set(TAVRIN_LAYER_DEPS_${layer} ${words})
endforeach()
