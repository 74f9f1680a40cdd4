# What `cmake --install` puts: the shared libraries, the public headers, the simulator programs,
# the vehicle console program KIVRA-TD7, the vehicle controller API libKIVRAAPI.so with its C
# header, the CMake package (find_package(korva) -> korva::korva, korva::kivra,
# korva::KIVRAAPI), korva.pc, kivra.pc and kivraapi.pc.
include(CMakePackageConfigHelpers)

set(KORVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korva)

install(TARGETS korva kivra KIVRAAPI EXPORT korvaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pvsim cpsim KIVRA-TD7 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: all but the platform layer, the *_internal.h files and the start-up steps.
file(GLOB_RECURSE KORVA_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/korva/*.h)
list(FILTER KORVA_HEADERS EXCLUDE REGEX "^korva/os/")
list(FILTER KORVA_HEADERS EXCLUDE REGEX "_internal\\.h$")
list(REMOVE_ITEM KORVA_HEADERS korva/korva_steps.h)
foreach(header ${KORVA_HEADERS})
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
file(GLOB_RECURSE KIVRA_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/kivra/*.h)
list(FILTER KIVRA_HEADERS EXCLUDE REGEX "_internal\\.h$")
foreach(header ${KIVRA_HEADERS})
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/api/kivraapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/api)
install(FILES ${KORVA_GENERATED_INCLUDE}/korva/korva_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korva)

install(EXPORT korvaTargets NAMESPACE korva:: DESTINATION ${KORVA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/korvaConfig.cmake
                              INSTALL_DESTINATION ${KORVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvaConfig.cmake ${PROJECT_BINARY_DIR}/korvaConfigVersion.cmake
        DESTINATION ${KORVA_CMAKE_DIR})

# korva.pc finds its prefix from its own place, so the installed tree can be moved.
set(KORVA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KORVA_PC_PREFIX_FROM_PCDIR /p/${KORVA_PC_DIR} /p)
string(REGEX REPLACE "/$" "" KORVA_PC_PREFIX_FROM_PCDIR "${KORVA_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korva.pc.in ${PROJECT_BINARY_DIR}/korva.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivra.pc.in ${PROJECT_BINARY_DIR}/kivra.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivraapi.pc.in ${PROJECT_BINARY_DIR}/kivraapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korva.pc ${PROJECT_BINARY_DIR}/kivra.pc ${PROJECT_BINARY_DIR}/kivraapi.pc
        DESTINATION ${KORVA_PC_DIR})
