# Dear ImGui as Debian ships it: one static library holding the core and the
# GLFW and OpenGL 3 backends, headers under /usr/include/imgui. One imported
# target, vd_imgui, for every area that draws.
if(NOT TARGET vd_imgui)
  find_path(VD_IMGUI_INCLUDE imgui.h PATH_SUFFIXES imgui REQUIRED)
  find_library(VD_IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
  # Debian builds ImGui against its packaged stb (font rasteriser, rectangle packer).
  find_library(VD_STB_LIBRARY NAMES stb REQUIRED)
  find_package(glfw3 3.3 REQUIRED)
  find_package(OpenGL REQUIRED)
  add_library(vd_imgui INTERFACE IMPORTED)
  target_include_directories(vd_imgui INTERFACE ${VD_IMGUI_INCLUDE} ${VD_IMGUI_INCLUDE}/backends)
  target_link_libraries(vd_imgui INTERFACE ${VD_IMGUI_LIBRARY} ${VD_STB_LIBRARY} glfw OpenGL::GL ${CMAKE_DL_LIBS})
endif()
