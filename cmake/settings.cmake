# The build settings. Each is a cache variable (-DQXTAV_NAME=value) and a constant of "build_settings.h".
# The defaults are invented and belong to no real maker.

set(QXTAV_PCI_VENDOR_ID 0x1F7A CACHE STRING "The board maker's PCI vendor id")
set(QXTAV_REVISION_MAJOR 4 CACHE STRING "The firmware revision, before the point: one digit")
set(QXTAV_REVISION_MINOR 50 CACHE STRING "The firmware revision, after the point: up to two digits")
set(QXTAV_BUILD_NUMBER 0 CACHE STRING "The build number that the firmware reports")
set(QXTAV_BUILD_DATE "Jun 13 2014" CACHE STRING "The build date that the firmware reports, as Mmm dd yyyy")
set(QXTAV_BUILD_TIME "01:04:07" CACHE STRING "The build time that the firmware reports, as hh:mm:ss")
set(QXTAV_IEEE_COMPANY_ID 0xF7A1E0 CACHE STRING "The 24-bit IEEE company identifier in the volumes' identifiers")
set(QXTAV_DEFAULT_SAS_ADDRESS 0x502F7A0000000001 CACHE STRING "Stands in for a SAS address of all zeros or all ones")
set(QXTAV_CARRIER_AUTH_SEED 0x5A CACHE STRING 
    "The seed of the integrity byte of the drive-carrier authentication record that the SAS adapter keeps")
set(QXTAV_DRIVER_VERSION 1.0.0 CACHE STRING "The host driver's version")
set(QXTAV_DRIVER_BUILD 1 CACHE STRING "The host driver's build number")
# The firmware sends it to the backup-power PIC to enter its bootloader, and the device model accepts nothing else.
set(QXTAV_PIC_BOOTLOADER_ENTRY "0x5E:QXTAVPIC" CACHE STRING
    "The backup-power PIC's bootloader entry: its unlock byte, a colon, and the eight characters of its key")
if(NOT QXTAV_PIC_BOOTLOADER_ENTRY MATCHES "^(0x[0-9A-Fa-f][0-9A-Fa-f]?|[0-9]+):([0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z])$")
    message(FATAL_ERROR "QXTAV_PIC_BOOTLOADER_ENTRY must be a byte, a colon and eight letters or digits")
endif()
set(QXTAV_PIC_UNLOCK ${CMAKE_MATCH_1})
set(QXTAV_PIC_KEY ${CMAKE_MATCH_2})

# The board variant, by PCI subsystem id, whose backplane NVRAMs the I2C pass-through names the other way round.
set(QXTAV_BACKPLANE_SWAP_SUBSYSTEM 0x0047 CACHE STRING "The PCI subsystem id of the board whose backplane NVRAM selectors are swapped")

# Products that need special handling: the beginnings of their product ids, separated by commas.
set(QXTAV_SPLIT_BACKPLANES "" CACHE STRING "Expanders whose bays are shared out among several boxes")
set(QXTAV_UNIDENTIFIED_ENCLOSURES "" CACHE STRING "Expanders whose enclosure identifier is not to be used")
set(QXTAV_DUAL_EXPANDER_ENCLOSURES "" CACHE STRING "Expanders of which a box has two")
set(QXTAV_BACKPLANES_COUNTING_FROM_0 "" CACHE STRING "Expanders that number their first bay 0")
set(QXTAV_VERSIONS_IN_BUFFER "" CACHE STRING "Enclosure processors that give their controllers' versions in a buffer")
set(QXTAV_VERSIONS_IN_SES_PAGE "" CACHE STRING "Enclosure processors that give them in a diagnostic page")
set(QXTAV_BACKPLANE_PROCESSORS "" CACHE STRING "Enclosure processors that have no serial number")
set(QXTAV_OUTDATED_FIRMWARE "" CACHE STRING
    "Drives with faulty firmware: rows {\"MODEL\", \"REV4\", model flags, firmware flags}, each with a comma after it")

# The drives that rapid parity initialisation may zero by UNMAP (up to 10 rows) and by WRITE SAME (up to 120 rows): rows
# {"PRODUCT PREFIX", "REV4"}, each with a comma after it. A drive qualifies with a product id that begins with the
# prefix and a revision that is no lower. Empty, every drive is zeroed by plain writes.
set(QXTAV_RPI_UNMAP_DRIVES "" CACHE STRING "Drives that rapid parity initialisation may zero by UNMAP")
set(QXTAV_RPI_WRITE_SAME_DRIVES "" CACHE STRING "Drives that rapid parity initialisation may zero by WRITE SAME")

configure_file(cmake/build_settings.h.in generated/build_settings.h @ONLY)
