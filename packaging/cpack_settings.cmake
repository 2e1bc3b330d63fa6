# Read by cpack when it packs. Time stamps in the package come from
# SOURCE_DATE_EPOCH; without one, the date of the latest changelog entry
# (Sat, 12 Dec 2026 00:00:00 +0000) is used, so that packing the same sources
# twice gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} 1797033600)
endif()
