# The tray icon is a module of its own, lumaquill-tray.so, built beside the agent from GTK 3's
# X11 status icon. The agent loads it only when a display is there, so GTK costs no memory on a
# session without one and is not needed at run time. Without GTK at build time, or with
# LUMAQUILL_TRAY=OFF, no module is built and the agent runs without an icon.
option(LUMAQUILL_TRAY "Build the notification-area icon module (needs GTK 3)" ON)
if(LUMAQUILL_TRAY)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
endif()
if(LUMAQUILL_TRAY AND GTK3_FOUND)
  add_library(lumaquill_tray MODULE ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/tray_icon_gtk.cpp)
  target_include_directories(lumaquill_tray PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(lumaquill_tray PRIVATE PkgConfig::GTK3 Threads::Threads)
  set_target_properties(lumaquill_tray PROPERTIES
    PREFIX "" OUTPUT_NAME lumaquill-tray
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden)
  # Whatever links the agent's code finds the module built beside it.
  add_dependencies(lumaquill_core lumaquill_tray)
  set(LUMAQUILL_HAVE_TRAY ON)
else()
  message(STATUS "Tray icon: not built (GTK 3 not found or LUMAQUILL_TRAY=OFF)")
  set(LUMAQUILL_HAVE_TRAY OFF)
endif()
