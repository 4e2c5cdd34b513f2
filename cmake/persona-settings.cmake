# The persona model packs' pinned SHA-256 digests, in one place: every pack
# file is refused unless its digest equals the one this build was given. A
# release build sets each model's digest from the published pack on the cmake
# command line (-DVIRODADA_PERSONA_SHA256_TONE_COLOR=<64 hex digits> and so
# on). A pin left empty makes this build refuse that file with a message
# that says so. The runtime library's digest is that of the pinned npm
# package `onnxruntime-node@1.30.0`, whose file the packs carry.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vd_onnxruntime_sha256 1f549d46250b005580b597f4164984aaf75b3bcb9f3aeb07c7f8a8fe60b23c76)
else()
  set(vd_onnxruntime_sha256 ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23)
endif()

set(VIRODADA_PERSONA_SHA256_ONNXRUNTIME "${vd_onnxruntime_sha256}"
    CACHE STRING "SHA-256 of libonnxruntime.so.1.30.0 in the persona packs")
set(VIRODADA_PERSONA_SHA256_TONE_EXTRACT "" CACHE STRING "SHA-256 of the voice pack's tone_extract.onnx")
set(VIRODADA_PERSONA_SHA256_TONE_COLOR "" CACHE STRING "SHA-256 of the voice pack's tone_color.onnx")
set(VIRODADA_PERSONA_SHA256_APPEARANCE_FEATURE_EXTRACTOR "" CACHE STRING
    "SHA-256 of the portrait pack's appearance_feature_extractor.onnx")
set(VIRODADA_PERSONA_SHA256_MOTION_EXTRACTOR "" CACHE STRING "SHA-256 of the portrait pack's motion_extractor.onnx")
set(VIRODADA_PERSONA_SHA256_WARPING_MODULE "" CACHE STRING
    "SHA-256 of the portrait pack's warping_module.gridsample5d.onnx")
set(VIRODADA_PERSONA_SHA256_SPADE_GENERATOR "" CACHE STRING "SHA-256 of the portrait pack's spade_generator.onnx")

set(VD_PERSONA_PIN_SETTINGS ONNXRUNTIME TONE_EXTRACT TONE_COLOR APPEARANCE_FEATURE_EXTRACTOR MOTION_EXTRACTOR
    WARPING_MODULE SPADE_GENERATOR)
set(VD_PERSONA_PIN_DEFINITIONS "")
foreach(pin IN LISTS VD_PERSONA_PIN_SETTINGS)
  set(value "${VIRODADA_PERSONA_SHA256_${pin}}")
  if(NOT value STREQUAL "" AND NOT value MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VIRODADA_PERSONA_SHA256_${pin} must be 64 lower-case hexadecimal digits or empty")
  endif()
  string(LENGTH "${value}" length)
  if(NOT value STREQUAL "" AND NOT length EQUAL 64)
    message(FATAL_ERROR "VIRODADA_PERSONA_SHA256_${pin} must be 64 lower-case hexadecimal digits or empty")
  endif()
  list(APPEND VD_PERSONA_PIN_DEFINITIONS VD_PERSONA_SHA256_${pin}="${value}")
endforeach()
