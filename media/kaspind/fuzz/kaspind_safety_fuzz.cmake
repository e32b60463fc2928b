# Safety fault reporting: fault status lists on the interrupt road and
# collector records, over the fault-management and collector stand-ins.
set(kaspind_safety_fuzz_modules ${kaspind_fuzz_modules} cadwenor dfm kaspind_safety_fpdc kaspind_safety_blocks_tmod)
set(kaspind_safety_fuzz_includes ${kaspind_fuzz_includes} "${CMAKE_SOURCE_DIR}/media/norvick"
  "${CMAKE_SOURCE_DIR}/sim/dfm")
torvel_add_module_fuzz(kaspind_safety_irq_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_safety_irq_fuzz.cpp"
  MODULES ${kaspind_safety_fuzz_modules}
  INCLUDES ${kaspind_safety_fuzz_includes}
  SECONDS 20 MAX_LEN 160)
torvel_add_module_fuzz(kaspind_safety_fpdc_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/kaspind_safety_fpdc_fuzz.cpp"
  MODULES ${kaspind_safety_fuzz_modules}
  INCLUDES ${kaspind_safety_fuzz_includes}
  SECONDS 20 MAX_LEN 300)
