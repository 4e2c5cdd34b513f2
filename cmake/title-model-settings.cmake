# The title model's pins, in one place: the size and SHA-256 of the pinned
# model file and the licence text published with it. They must be taken
# from the real file; a build given none refuses to install or use the
# model and says which is missing. A release build sets them on the cmake
# command line (-DVIRODADA_TITLE_MODEL_SHA256=...); tests pin files of their own.

set(VIRODADA_TITLE_MODEL_SIZE "1099627808"
    CACHE STRING "Size in bytes of the pinned title model file")
set(VIRODADA_TITLE_MODEL_SHA256 ""
    CACHE STRING "SHA-256 of the pinned title model file, 64 lower-case hexadecimal characters")
set(VIRODADA_TITLE_MODEL_LICENSE_FILE ""
    CACHE FILEPATH "File holding the licence text published with the pinned title model")

if(NOT VIRODADA_TITLE_MODEL_SIZE MATCHES "^([1-9][0-9]*)?$")
  message(FATAL_ERROR "VIRODADA_TITLE_MODEL_SIZE must be a positive decimal number or empty")
endif()
if(NOT VIRODADA_TITLE_MODEL_SHA256 MATCHES "^([0-9a-f]{64})?$")
  message(FATAL_ERROR "VIRODADA_TITLE_MODEL_SHA256 must be 64 lower-case hexadecimal characters or empty")
endif()

set(VD_TITLE_MODEL_LICENSE "")
if(VIRODADA_TITLE_MODEL_LICENSE_FILE)
  if(NOT EXISTS "${VIRODADA_TITLE_MODEL_LICENSE_FILE}")
    message(FATAL_ERROR "VIRODADA_TITLE_MODEL_LICENSE_FILE names no file: ${VIRODADA_TITLE_MODEL_LICENSE_FILE}")
  endif()
  file(READ "${VIRODADA_TITLE_MODEL_LICENSE_FILE}" VD_TITLE_MODEL_LICENSE)
  string(FIND "${VD_TITLE_MODEL_LICENSE}" ")vd-license\"" vd_license_end)
  if(NOT vd_license_end EQUAL -1)
    message(FATAL_ERROR "the title model licence text holds the literal's end marker")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VIRODADA_TITLE_MODEL_LICENSE_FILE}")
endif()
