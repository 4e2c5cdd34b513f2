# Debian's Dear ImGui 1.86: one static library with the GLFW and OpenGL3
# backends built in; its font rasteriser comes from Debian's stb library.
find_path(VD_IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(VD_IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
find_library(VD_STB_LIBRARY NAMES stb REQUIRED)
find_package(glfw3 REQUIRED)
find_package(OpenGL REQUIRED)

add_library(vd_imgui INTERFACE IMPORTED GLOBAL)
target_include_directories(vd_imgui INTERFACE ${VD_IMGUI_INCLUDE_DIR} ${VD_IMGUI_INCLUDE_DIR}/backends)
target_link_libraries(vd_imgui INTERFACE ${VD_IMGUI_LIBRARY} ${VD_STB_LIBRARY} glfw OpenGL::GL ${CMAKE_DL_LIBS})
