# Sources of the media common module's service units (black box, statistics
# hooks and log suppression, fault handlers, DDR vote, JPEG power), for the
# module frame to build into `kaspind`.
set(kaspind_part_sources
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_bbox.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_log.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_fault.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_ddr.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_jpeg.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_perf.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_dms.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_perf_stars.cpp" "${CMAKE_CURRENT_LIST_DIR}/kaspind_vf.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_safety.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_safety_blocks.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_safety_report.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/kaspind_prof.cpp" "${CMAKE_CURRENT_LIST_DIR}/kaspind_prof_dump.cpp")
