# Tests of the media common module's service units. Each unit is built with
# the stand-ins it needs into a test module that plays the module frame
# (the export lock, the load step under test) and is loaded over the media
# stack.
set(kaspind_parts_test_includes
  "${CMAKE_SOURCE_DIR}/media/kaspind" "${CMAKE_SOURCE_DIR}/media/tenmire" "${CMAKE_SOURCE_DIR}/media/norvick"
  "${CMAKE_SOURCE_DIR}/media/ulvaris" "${CMAKE_SOURCE_DIR}/media/testsupport"
  "${CMAKE_SOURCE_DIR}/media/testsupport/modules" "${CMAKE_SOURCE_DIR}/sim/quintrel"
  "${CMAKE_SOURCE_DIR}/sim/dulvarn" "${CMAKE_SOURCE_DIR}/sim/linux/tests")
set(kaspind_parts_stack quintrel dulvarn hobrane norvick tenmire ulvaris mtest_media nvtest_services)

torvel_add_kernel_module(kaspind_bbox_tmod
  SOURCES ../kaspind_bbox.cpp kaspind_bbox_tmod.cpp
  LINKS quintrel tenmire norvick dulvarn)
target_include_directories(kaspind_bbox_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")

torvel_add_test(kaspind_bbox_test
  SOURCES kaspind_bbox_test.cpp
  PREFIX "kaspind_bbox."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes})
target_compile_definitions(kaspind_bbox_test PRIVATE
  KASPIND_BBOX_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/kaspind_bbox_check.py")
add_dependencies(kaspind_bbox_test ${kaspind_parts_stack} kaspind_bbox_tmod)

torvel_add_kernel_module(kaspind_log_tmod
  SOURCES ../kaspind_log.cpp kaspind_log_tmod.cpp
  LINKS quintrel tenmire)
target_include_directories(kaspind_log_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")
target_compile_definitions(kaspind_log_tmod PRIVATE KASPIND_LOG_TEST_SEAM=1)

torvel_add_test(kaspind_log_test
  SOURCES kaspind_log_test.cpp
  PREFIX "kaspind_log."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes}
  LABELS tsan)
add_dependencies(kaspind_log_test ${kaspind_parts_stack} kaspind_log_tmod)

# The inter-core messaging stand-in, whole and without its unregistration.
torvel_add_kernel_module(kaspind_fault_icm SOURCES kaspind_fault_icm.cpp)
torvel_add_kernel_module(kaspind_fault_icm_half SOURCES kaspind_fault_icm.cpp)
target_compile_definitions(kaspind_fault_icm_half PRIVATE KFI_NO_UNREGISTER=1)
torvel_add_kernel_module(kaspind_fault_tmod
  SOURCES ../kaspind_fault.cpp kaspind_fault_tmod.cpp
  LINKS quintrel tenmire)
target_include_directories(kaspind_fault_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")

torvel_add_test(kaspind_fault_test
  SOURCES kaspind_fault_test.cpp
  PREFIX "kaspind_fault."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes}
  LABELS tsan)
add_dependencies(kaspind_fault_test ${kaspind_parts_stack} kaspind_fault_icm kaspind_fault_icm_half kaspind_fault_tmod)

torvel_add_kernel_module(kaspind_ddr_tmod
  SOURCES ../kaspind_ddr.cpp kaspind_ddr_tmod.cpp
  LINKS quintrel tenmire norvick ulvaris)
target_include_directories(kaspind_ddr_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")

torvel_add_test(kaspind_ddr_test
  SOURCES kaspind_ddr_test.cpp
  PREFIX "kaspind_ddr."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes} "${CMAKE_SOURCE_DIR}/sim/cadwenor")
add_dependencies(kaspind_ddr_test ${kaspind_parts_stack} cadwenor kaspind_ddr_tmod)

torvel_add_kernel_module(kaspind_jpeg_tmod
  SOURCES ../kaspind_jpeg.cpp kaspind_jpeg_tmod.cpp
  LINKS quintrel tenmire)
target_include_directories(kaspind_jpeg_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind")

torvel_add_test(kaspind_jpeg_test
  SOURCES kaspind_jpeg_test.cpp
  PREFIX "kaspind_jpeg."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes})
add_dependencies(kaspind_jpeg_test ${kaspind_parts_stack} kaspind_jpeg_tmod)

torvel_add_test(kaspind_bbox_concurrent_test
  SOURCES kaspind_bbox_concurrent_test.cpp
  PREFIX "kaspind_bbox_concurrent."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes}
  LABELS tsan)
add_dependencies(kaspind_bbox_concurrent_test ${kaspind_parts_stack} kaspind_bbox_tmod)

torvel_add_kernel_module(kaspind_safety_tmod
  SOURCES ../kaspind_safety.cpp kaspind_safety_tmod.cpp
  LINKS quintrel tenmire norvick)
target_include_directories(kaspind_safety_tmod PRIVATE "${CMAKE_SOURCE_DIR}/media/kaspind" "${CMAKE_SOURCE_DIR}/media/norvick")

torvel_add_test(kaspind_safety_test
  SOURCES kaspind_safety_test.cpp
  PREFIX "kaspind_safety."
  LIBS linux hw
  INCLUDES ${kaspind_parts_test_includes} "${CMAKE_SOURCE_DIR}/sim/dfm" "${CMAKE_SOURCE_DIR}/sim/dfm_hwirq")
target_compile_definitions(kaspind_safety_test PRIVATE
  KASPIND_SAFETY_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/kaspind_safety_check.py" ULVARIS_TEST_SEAM=1)
add_dependencies(kaspind_safety_test ${kaspind_parts_stack} dfm dfm_hwirq kaspind_safety_tmod)
