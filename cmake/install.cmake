# Installing: `cmake --install build --prefix P` puts the engine and its tools
# in P/bin, the shipped networks in P/share/torvex/networks (where the engine
# looks for them relative to its own folder) and the READMEs in
# P/share/doc/torvex. `cpack -G DEB` in the build directory makes a Debian
# package of the same files.
include(GNUInstallDirs)

set(torvex_installed_programs torvex torvex-perft torvex-makenet
    torvex-evalplanes torvex-tbprobe torvex-trainingdump torvex-makerecords)
foreach(program ${torvex_installed_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(shipped_networks)
  install(FILES ${shipped_networks}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/torvex/networks)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/networks/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/networks)

set(CPACK_PACKAGE_NAME torvex)
set(CPACK_PACKAGE_VENDOR "The Torvex Authors")
set(CPACK_PACKAGE_CONTACT "The Torvex Authors <torvex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Chess engine: Monte-Carlo tree search guided by a neural network (UCI)")
set(CPACK_PACKAGE_VERSION_MAJOR 0)
set(CPACK_PACKAGE_VERSION_MINOR 20)
set(CPACK_PACKAGE_VERSION_PATCH 2)
set(CPACK_PACKAGE_INSTALL_DIRECTORY torvex)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# Dependencies on the libraries the programs link come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The CPU backend opens OpenBLAS at run time, so no linked library names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libopenblas0-pthread | libopenblas0")
if(TORVEX_WITH_CUDA)
  # The GPU backend links the CUDA runtime and cuDNN, which come with NVIDIA's
  # toolkit rather than a Debian package: dpkg-shlibdeps is told where they
  # are so that it does not fail, and no package is named for them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CUDAToolkit_LIBRARY_DIR} ${TORVEX_CUDA_HOME}/lib ${TORVEX_CUDA_HOME}/lib64)
endif()
include(CPack)
