# The harness makes test PDFs with cairo and looks at printed output with poppler.
target_link_libraries(lumaquill_harness PUBLIC PkgConfig::POPPLER PkgConfig::CAIRO)
