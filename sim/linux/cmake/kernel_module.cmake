# torvel_add_kernel_module(<name> SOURCES <src>... [OBJECTS <objects>...]
#                          [LINKS <module>...] [LIBS <lib>...])
#
# Builds a kernel module as a shared object "<name>.so" in the build's module
# directory. Its symbols are hidden except those it marks with EXPORT_SYMBOL
# (and the descriptor the loader finds). Modules named in LINKS must be
# loaded first: their exported symbols are bound at load, as insmod would,
# and the loader takes a reference on each. OBJECTS names object sets made
# by torvel_add_kernel_objects whose units the module also holds.
set(TORVEL_KERNEL_MODULE_DIR "${CMAKE_BINARY_DIR}/modules" CACHE INTERNAL "")
set(TORVEL_KMOD_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/modinfo.cpp.in" CACHE INTERNAL "")

# The compile settings every unit of a kernel module gets, whether compiled
# for one module or for several (torvel_add_kernel_objects).
function(_torvel_kernel_unit_settings name)
  cmake_parse_arguments(K "" "" "LINKS;LIBS" ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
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
  foreach(dep IN LISTS K_LINKS)
    add_dependencies(${name} ${dep})
    # The headers of a linked module sit in its directory.
    target_include_directories(${name} PRIVATE "$<TARGET_PROPERTY:${dep},SOURCE_DIR>")
  endforeach()
endfunction()

# torvel_add_kernel_objects(<name> SOURCES <src>... [LINKS <module>...] [LIBS <lib>...])
#
# Compiles units that several modules hold (a module and its builds with
# test units added) once, as an object library the modules name in OBJECTS.
# They are compiled as a module's own units are, except that KBUILD_MODNAME
# is not defined: a unit that needs the name of the module it ends up in
# fails to compile here and belongs in each module's own SOURCES.
# (THIS_MODULE is resolved when each module is linked.)
function(torvel_add_kernel_objects name)
  cmake_parse_arguments(K "" "" "SOURCES;LINKS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${K_SOURCES})
  _torvel_kernel_unit_settings(${name} LINKS ${K_LINKS} LIBS ${K_LIBS})
  target_compile_definitions(${name} PRIVATE TORVEL_MODULE_ID=${name})
  set(abs_sources "")
  foreach(src IN LISTS K_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs_sources "${abs}")
  endforeach()
  set_property(GLOBAL PROPERTY TORVEL_KOBJ_${name}_SOURCES ${abs_sources})
endfunction()

function(torvel_add_kernel_module name)
  cmake_parse_arguments(K "" "" "SOURCES;OBJECTS;LINKS;LIBS" ${ARGN})
  set(TORVEL_KMOD_NAME ${name})
  string(JOIN "," TORVEL_KMOD_DEPENDS ${K_LINKS})
  set(modinfo "${CMAKE_CURRENT_BINARY_DIR}/${name}_modinfo.cpp")
  configure_file("${TORVEL_KMOD_TEMPLATE}" "${modinfo}" @ONLY)
  set(objects "")
  foreach(o IN LISTS K_OBJECTS)
    list(APPEND objects "$<TARGET_OBJECTS:${o}>")
  endforeach()
  add_library(${name} MODULE ${K_SOURCES} ${objects} ${modinfo})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${TORVEL_KERNEL_MODULE_DIR}")
  target_compile_definitions(${name} PRIVATE TORVEL_MODULE_ID=${name} KBUILD_MODNAME="${name}")
  _torvel_kernel_unit_settings(${name} LINKS ${K_LINKS} LIBS ${K_LIBS})
  # What a second build of the module needs (torvel_add_module_fuzz builds
  # modules again with clang): every unit, its object sets' first, and which
  # set each of those came from.
  set(abs_sources "")
  foreach(o IN LISTS K_OBJECTS)
    get_property(osrc GLOBAL PROPERTY TORVEL_KOBJ_${o}_SOURCES)
    list(APPEND abs_sources ${osrc})
  endforeach()
  foreach(src IN LISTS K_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs_sources "${abs}")
  endforeach()
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_SOURCES ${abs_sources} "${modinfo}")
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_OBJECTS "${K_OBJECTS}")
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY TORVEL_KMOD_${name}_LINKS "${K_LINKS}")
endfunction()
