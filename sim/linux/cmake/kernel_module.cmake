# torvel_add_kernel_module(<name> SOURCES <src>... [LINKS <module>...] [LIBS <lib>...])
#
# Builds a kernel module as a shared object "<name>.so" in the build's module
# directory. Its symbols are hidden except those it marks with EXPORT_SYMBOL
# (and the descriptor the loader finds). Modules named in LINKS must be
# loaded first: their exported symbols are bound at load, as insmod would,
# and the loader takes a reference on each.
set(TORVEL_KERNEL_MODULE_DIR "${CMAKE_BINARY_DIR}/modules" CACHE INTERNAL "")
set(TORVEL_KMOD_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/modinfo.cpp.in" CACHE INTERNAL "")

function(torvel_add_kernel_module name)
  cmake_parse_arguments(K "" "" "SOURCES;LINKS;LIBS" ${ARGN})
  set(TORVEL_KMOD_NAME ${name})
  string(JOIN "," TORVEL_KMOD_DEPENDS ${K_LINKS})
  set(modinfo "${CMAKE_CURRENT_BINARY_DIR}/${name}_modinfo.cpp")
  configure_file("${TORVEL_KMOD_TEMPLATE}" "${modinfo}" @ONLY)
  add_library(${name} MODULE ${K_SOURCES} ${modinfo})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${TORVEL_KERNEL_MODULE_DIR}"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE TORVEL_MODULE_ID=${name} KBUILD_MODNAME="${name}")
  target_link_libraries(${name} PRIVATE linux ${K_LIBS})
  # Kernel code names only the fields it sets in designated initializers of
  # ops tables; the rest are zero by the language.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  if(SANITIZE)
    # The loader walks the symbol and parameter tables as arrays: no
    # redzones between their entries.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${name} PRIVATE "SHELL:-mllvm -asan-globals=0")
    else()
      target_compile_options(${name} PRIVATE --param=asan-globals=0)
    endif()
  endif()
  # What a second build of the module needs (torvel_add_module_fuzz builds
  # modules again with clang).
  set(abs_sources "")
  foreach(src IN LISTS K_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs_sources "${abs}")
  endforeach()
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_SOURCES ${abs_sources} "${modinfo}")
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_LINKS "${K_LINKS}")
  foreach(dep IN LISTS K_LINKS)
    add_dependencies(${name} ${dep})
    # The headers of a linked module sit in its directory.
    target_include_directories(${name} PRIVATE "$<TARGET_PROPERTY:${dep},SOURCE_DIR>")
  endforeach()
endfunction()
