# Dear ImGui 1.86, Debian 12's version, built here from its source (upstream
# 1.86, as Debian repacks it) with 32-bit characters: Debian's libimgui-dev
# keeps 16-bit ones, which turn every character above U+FFFF into U+FFFD as
# it is typed. One static library, vd_imgui, holding the core, the GLFW and
# OpenGL 3 backends and the std::string helpers, for every area that draws;
# it is compiled once.
# The tarball comes from scripts/install-deps; nothing is fetched here.
if(NOT TARGET vd_imgui)
  set(vd_pins ${CMAKE_CURRENT_LIST_DIR}/imgui-source.pins)
  file(STRINGS ${vd_pins} vd_pin_lines REGEX "^VD_IMGUI_[A-Z0-9_]+=")
  foreach(line IN LISTS vd_pin_lines)
    string(REGEX MATCH "^(VD_IMGUI_[A-Z0-9_]+)=(.*)$" _ "${line}")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  set(vd_tarball ${PROJECT_SOURCE_DIR}/.cache/debian-sources/${VD_IMGUI_ORIG_TARBALL})
  if(NOT EXISTS ${vd_tarball})
    message(FATAL_ERROR "Dear ImGui's source (${VD_IMGUI_ORIG_TARBALL}, upstream 1.86 as Debian's "
                        "${VD_IMGUI_SOURCE_PACKAGE} ${VD_IMGUI_SOURCE_VERSION} repacks it) is missing: run "
                        "scripts/install-deps, or put it at ${vd_tarball} with SHA-256 ${VD_IMGUI_ORIG_SHA256}")
  endif()
  file(SHA256 ${vd_tarball} vd_sha256)
  if(NOT vd_sha256 STREQUAL VD_IMGUI_ORIG_SHA256)
    message(FATAL_ERROR "${vd_tarball} has SHA-256 ${vd_sha256}, not the pinned ${VD_IMGUI_ORIG_SHA256}: "
                        "remove it and run scripts/install-deps")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vd_pins} ${vd_tarball})

  # Unpacked once per build folder, again only when the tarball changes.
  set(vd_root ${PROJECT_BINARY_DIR}/_deps/${VD_IMGUI_ORIG_FOLDER})
  set(vd_stamp ${PROJECT_BINARY_DIR}/_deps/${VD_IMGUI_ORIG_FOLDER}.sha256)
  set(vd_unpacked "")
  if(EXISTS ${vd_stamp})
    file(READ ${vd_stamp} vd_unpacked)
  endif()
  if(NOT vd_unpacked STREQUAL vd_sha256 OR NOT EXISTS ${vd_root}/imgui.cpp)
    file(REMOVE_RECURSE ${vd_root} ${PROJECT_BINARY_DIR}/_deps/imgui-unpack)
    file(ARCHIVE_EXTRACT INPUT ${vd_tarball} DESTINATION ${PROJECT_BINARY_DIR}/_deps/imgui-unpack)
    file(RENAME ${PROJECT_BINARY_DIR}/_deps/imgui-unpack/${VD_IMGUI_ORIG_FOLDER} ${vd_root})
    file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/_deps/imgui-unpack)
    # 1.86's OpenGL loader loads 54 functions into an array declared with 53
    # (the union's struct has all 54, so the last lands on its own member):
    # out of bounds for the sanitizers. The array is given its 54.
    set(vd_loader ${vd_root}/backends/imgui_impl_opengl3_loader.h)
    file(READ ${vd_loader} vd_text)
    string(REPLACE "GL3WglProc ptr[53];" "GL3WglProc ptr[54];" vd_mended "${vd_text}")
    if(vd_mended STREQUAL vd_text)
      message(FATAL_ERROR "${vd_loader} is not the loader cmake/imgui.cmake mends")
    endif()
    file(WRITE ${vd_loader} "${vd_mended}")
    file(WRITE ${vd_stamp} "${vd_sha256}")
  endif()

  find_package(glfw3 3.3 REQUIRED)
  find_package(OpenGL REQUIRED)
  add_library(vd_imgui STATIC
    ${vd_root}/imgui.cpp ${vd_root}/imgui_draw.cpp ${vd_root}/imgui_tables.cpp ${vd_root}/imgui_widgets.cpp
    ${vd_root}/backends/imgui_impl_glfw.cpp ${vd_root}/backends/imgui_impl_opengl3.cpp
    ${vd_root}/misc/cpp/imgui_stdlib.cpp ${CMAKE_CURRENT_LIST_DIR}/imgui/context.cpp)
  # Every user sees the same options (the character width, the per-thread
  # context): they are part of the kit's ABI.
  target_compile_definitions(vd_imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_USER_CONFIG="vd_imconfig.h")
  target_include_directories(vd_imgui SYSTEM PUBLIC ${vd_root} ${vd_root}/backends ${vd_root}/misc/cpp
                                                    ${CMAKE_CURRENT_LIST_DIR}/imgui)
  target_link_libraries(vd_imgui PUBLIC glfw OpenGL::GL ${CMAKE_DL_LIBS})
  # Not our code: built as its authors build it, without our warnings, one
  # file at a time (the OpenGL backend's own loader and GLFW's GL header
  # cannot share a unit).
  target_compile_options(vd_imgui PRIVATE -w)
  set_target_properties(vd_imgui PROPERTIES UNITY_BUILD OFF)
  if(VIRODADA_SANITIZE)
    # Every window rasterises its fonts into an atlas (stb_truetype, in
    # imgui_draw.cpp) as it opens, which is every case of the views' tests:
    # at -Og with UBSan's checks that was a quarter of such a case. At -O1
    # without them the views' cases take a fifth less processor time and the
    # file compiles in less (-O2: no quicker to run, twice the compile). The
    # arithmetic is the toolkit's, not ours; AddressSanitizer still checks
    # its memory.
    set_source_files_properties(${vd_root}/imgui_draw.cpp PROPERTIES COMPILE_OPTIONS "-O1;-fno-sanitize=undefined")
  endif()
endif()
