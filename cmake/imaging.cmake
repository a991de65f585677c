# Image decoding (libvips), XPS rendering (libgxps) and PDF composition (poppler and cairo) live in
# a module of their own, lumaquill-imaging.so, built beside the agent and loaded on the first
# image, XPS or PDF job: the agent's start-up and idle memory carry none of these libraries nor
# what they pull in. A missing module fails those jobs with a clear text and touches nothing else.
set(IMAGING_DIR ${PROJECT_SOURCE_DIR}/quireline-ext/src/quireline_ext/platform)
add_library(lumaquill_imaging MODULE
  ${IMAGING_DIR}/linux/imaging/imaging_module.cpp
  ${IMAGING_DIR}/linux/imaging/image_composer_vips.cpp
  ${IMAGING_DIR}/linux/imaging/xps_composer_gxps.cpp
  ${IMAGING_DIR}/linux/imaging/pdf_composer_poppler.cpp
  ${IMAGING_DIR}/linux/imaging/test_page_cairo.cpp
  ${IMAGING_DIR}/pdf_placement.cpp
  ${IMAGING_DIR}/image_placement.cpp)
target_include_directories(lumaquill_imaging PRIVATE ${PROJECT_SOURCE_DIR}/quireline-ext/src)
target_link_libraries(lumaquill_imaging PRIVATE PkgConfig::VIPS PkgConfig::GXPS PkgConfig::POPPLER PkgConfig::CAIRO)
set_target_properties(lumaquill_imaging PROPERTIES
  PREFIX "" OUTPUT_NAME lumaquill-imaging
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Whatever links the printing library finds the module built beside it.
add_dependencies(quireline_ext lumaquill_imaging)
