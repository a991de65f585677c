# The tray icon needs GTK 3 (its X11 status icon). Without it, or with LUMAQUILL_TRAY=OFF, the
# tray code compiles to nothing and the agent runs without an icon.
option(LUMAQUILL_TRAY "Build the notification-area icon (needs GTK 3)" ON)
if(LUMAQUILL_TRAY)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
endif()
if(LUMAQUILL_TRAY AND GTK3_FOUND)
  target_link_libraries(lumaquill_core PRIVATE PkgConfig::GTK3)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/tray_icon_gtk.cpp
    PROPERTIES COMPILE_DEFINITIONS LUMAQUILL_HAVE_GTK=1)
  set(LUMAQUILL_HAVE_TRAY ON)
else()
  message(STATUS "Tray icon: not built (GTK 3 not found or LUMAQUILL_TRAY=OFF)")
  set(LUMAQUILL_HAVE_TRAY OFF)
endif()
