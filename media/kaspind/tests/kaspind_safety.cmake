# The whole safety-fault manager (subsystem level, blocks, reporting) with
# the error-log rate limiter, over the fault-management stand-in and a
# collector stand-in exporting the fault notifier.
torvel_add_kernel_module(kaspind_safety_fpdc SOURCES kaspind_safety_fpdc.cpp)
torvel_add_kernel_module(kaspind_safety_blocks_tmod
  SOURCES ../kaspind_safety.cpp ../kaspind_safety_blocks.cpp ../kaspind_safety_report.cpp ../kaspind_log.cpp
          kaspind_safety_blocks_tmod.cpp
  LINKS quintrel tenmire norvick ulvaris)
target_include_directories(kaspind_safety_blocks_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")

torvel_add_test(kaspind_safety_blocks_test
  SOURCES kaspind_safety_blocks_test.cpp
  PREFIX "kaspind_safety_blocks."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes} "${CMAKE_SOURCE_DIR}/sim/dfm" "${CMAKE_SOURCE_DIR}/sim/dfm_hwirq"
           "${CMAKE_SOURCE_DIR}/sim/cadwenor")
target_compile_definitions(kaspind_safety_blocks_test PRIVATE
  KASPIND_SAFETY_BLOCKS_CHECK="${CMAKE_CURRENT_LIST_DIR}/kaspind_safety_blocks_check.py" ULVARIS_TEST_SEAM=1)
add_dependencies(kaspind_safety_blocks_test ${kaspind_parts_stack} cadwenor dfm dfm_hwirq kaspind_safety_fpdc
  kaspind_safety_blocks_tmod umbrast)

# The module's own test programs load the fault record collector its
# safety blocks subscribe to.
foreach(part frame desc smmu cpumask mem)
  add_dependencies(kaspind_${part}_test umbrast)
endforeach()
