# libFuzzer targets of the media common module's service units.
set(kaspind_fuzz_modules quintrel dulvarn hobrane norvick tenmire ulvaris)
set(kaspind_fuzz_includes
  "${CMAKE_SOURCE_DIR}/media/kaspind" "${CMAKE_SOURCE_DIR}/media/tenmire" "${CMAKE_SOURCE_DIR}/media/ulvaris"
  "${CMAKE_SOURCE_DIR}/sim/quintrel" "${CMAKE_SOURCE_DIR}/sim/dulvarn" "${CMAKE_CURRENT_LIST_DIR}")
# Black-box dump requests and reports.
torvel_add_module_fuzz(kaspind_bbox_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_bbox_fuzz.cpp"
  MODULES ${kaspind_fuzz_modules} kaspind_bbox_tmod
  INCLUDES ${kaspind_fuzz_includes}
  SECONDS 20 MAX_LEN 256)
# Inter-core fault packets.
torvel_add_module_fuzz(kaspind_fault_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_fault_fuzz.cpp"
  MODULES ${kaspind_fuzz_modules} kaspind_fault_icm kaspind_fault_tmod
  INCLUDES ${kaspind_fuzz_includes}
  SECONDS 20 MAX_LEN 64)
# Device-management requests of any lengths, over the engine registries.
torvel_add_module_fuzz(kaspind_dms_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_dms_fuzz.cpp"
  MODULES ${kaspind_fuzz_modules} cadwenor kaspind_dms_tmod
  INCLUDES ${kaspind_fuzz_includes} "${CMAKE_SOURCE_DIR}/sim/cadwenor"
  SECONDS 20 MAX_LEN 64)
# The virtual-device manager's instance and VF-info records.
torvel_add_module_fuzz(kaspind_vf_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_vf_fuzz.cpp"
  MODULES mtest_sysdeps vdevmgr ${kaspind_fuzz_modules} kaspind kaspind_vf_engines_tmod
  INCLUDES ${kaspind_fuzz_includes} "${CMAKE_SOURCE_DIR}/sim/cadwenor" "${CMAKE_SOURCE_DIR}/sim/vdevmgr"
  SECONDS 20 MAX_LEN 900)
# Profile requests, dump requests and profiling records.
torvel_add_module_fuzz(kaspind_prof_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_prof_fuzz.cpp"
  MODULES ${kaspind_fuzz_modules} kaspind_prof_tmod kaspind_prof_engines_tmod
  INCLUDES ${kaspind_fuzz_includes}
  SECONDS 20 MAX_LEN 240)
