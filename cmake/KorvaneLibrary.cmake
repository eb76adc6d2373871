# korvane_add_library(<name> EXPORT_NAME <short name> SOURCES <file>...
#                     [LINK <arguments of target_link_libraries>...]
#                     [PRIVATE_INCLUDE_DIRECTORIES <dir>...])
#
# One library of the project, built static and, with BUILD_SHARED_LIBS, also shared from
# the same sources in the same tree:
#   <name>          the shared library with BUILD_SHARED_LIBS, else the static one;
#                   korvane_osc::<short name> for consumers
#   <name>_static   always the static one (the same target as <name> without
#                   BUILD_SHARED_LIBS); korvane_osc::<short name>_static
# Both are written as lib<name> (.a, and .so with the SONAME major.minor while the major
# version is 0, since before 1.0 a minor version may change the interface). The shared one
# exports only what its export macro marks (osc/Export.h, ip/Export.h), and gives its users
# <NAME>_SHARED, which makes that macro import from the DLL on Windows. The programs and the
# tests link <name>_static: the sender's start-up time depends on static linking, and the
# tests reach internals that the shared library does not export.
function(korvane_add_library name)
    cmake_parse_arguments(ARG "" "EXPORT_NAME" "SOURCES;LINK;PRIVATE_INCLUDE_DIRECTORIES" ${ARGN})
    string(TOUPPER "${name}" upper)

    if(BUILD_SHARED_LIBS)
        add_library(${name} SHARED ${ARG_SOURCES})
        add_library(${name}_static STATIC ${ARG_SOURCES})
        set(shared_targets ${name})
        set(static_target ${name}_static)
        if(PROJECT_VERSION_MAJOR EQUAL 0)
            set(soversion "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
        else()
            set(soversion "${PROJECT_VERSION_MAJOR}")
        endif()
        set_target_properties(${name} PROPERTIES
            EXPORT_NAME ${ARG_EXPORT_NAME}
            VERSION ${PROJECT_VERSION}
            SOVERSION ${soversion}
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
        target_compile_definitions(${name} INTERFACE ${upper}_SHARED)
        set_target_properties(${name}_static PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME}_static)
        add_library(korvane_osc::${ARG_EXPORT_NAME}_static ALIAS ${name}_static)
    else()
        add_library(${name} STATIC ${ARG_SOURCES})
        set(shared_targets "")
        set(static_target ${name})
        set_target_properties(${name} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
        add_library(${name}_static ALIAS ${name})
        add_library(korvane_osc::${ARG_EXPORT_NAME}_static ALIAS ${name})
    endif()
    # The name consumers link, the same through add_subdirectory and in an installed copy.
    add_library(korvane_osc::${ARG_EXPORT_NAME} ALIAS ${name})

    foreach(target IN LISTS shared_targets static_target)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
        target_include_directories(${target} PUBLIC
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/korvane-osc>)
        if(ARG_PRIVATE_INCLUDE_DIRECTORIES)
            target_include_directories(${target} PRIVATE ${ARG_PRIVATE_INCLUDE_DIRECTORIES})
        endif()
        target_compile_features(${target} PUBLIC cxx_std_17)
        if(ARG_LINK)
            target_link_libraries(${target} ${ARG_LINK})
        endif()
        korvane_target_settings(${target})
    endforeach()
endfunction()
