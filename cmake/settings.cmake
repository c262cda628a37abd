# The build settings. Each is a cache variable (-DQXTAV_NAME=value) and a constant of "build_settings.h".
# The defaults are invented and belong to no real maker.

set(QXTAV_PCI_VENDOR_ID 0x1F7A CACHE STRING "The board maker's PCI vendor id")

configure_file(cmake/build_settings.h.in generated/build_settings.h @ONLY)
