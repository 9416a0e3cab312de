# The Windows program Odrin: the dialog, its framework and its resources.
# Included from relay-panel/CMakeLists.txt in Windows builds only.

# The small application framework the dialogs are written on. An object
# library, so that its WinMain is part of the program itself.
add_library(odrin_framework OBJECT
  framework/framework.cpp
  framework/dialog.cpp)
target_include_directories(odrin_framework PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(Odrin WIN32
  relay_panel_app.cpp
  relay_panel_dlg.cpp
  about_dlg.cpp
  resources/Odrin.rc)
# The resource script pulls in the artwork; rebuild when it changes.
set_source_files_properties(resources/Odrin.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/resources/odrin.ico;${CMAKE_CURRENT_SOURCE_DIR}/resources/relay.bmp;${CMAKE_CURRENT_SOURCE_DIR}/resources/resource.h")
target_include_directories(Odrin PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/resources)
# The six PRL_ functions come from Purlane.dll through its import library,
# bound by name when the program loads. The C++ runtime is linked in
# statically (the toolchain links -static), so Purlane.dll is the only
# non-system DLL the program needs.
target_link_libraries(Odrin PRIVATE odrin_framework relay_panel Purlane)
