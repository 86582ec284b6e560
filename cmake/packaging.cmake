# What `cmake --install` puts beside the program, and the packages CPack makes of it:
#   Linux:  the manual page, the Debian copyright and changelog, and the examples;
#           `cpack -G DEB` in a release build makes tune_<version>_<arch>.deb.
#   MinGW:  a README and the licence with Windows line ends, and the examples;
#           `cpack -G ZIP` makes tune-<version>-win64.zip.
# The sources: doc/tune.1 (roff), doc/copyright, doc/changelog, doc/README-windows.txt, LICENSE.
include(GNUInstallDirs)

set(tune_doc_source ${PROJECT_SOURCE_DIR}/doc)
set(tune_examples ${PROJECT_SOURCE_DIR}/examples/ode_to_joy.txt
                  ${PROJECT_SOURCE_DIR}/examples/scale.txt
                  ${PROJECT_SOURCE_DIR}/examples/twinkle.txt)

if(WIN32)
  # tune.exe is installed to the top of the archive, beside these.
  configure_file(${tune_doc_source}/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  install(FILES ${tune_examples} DESTINATION examples)
else()
  # Compressed as Debian wants them: gzip -9n, with no name or time stamp in the file.
  find_program(TUNE_GZIP gzip REQUIRED)
  set(tune_gzipped)
  foreach(document tune.1 changelog)
    add_custom_command(OUTPUT ${document}.gz
                       COMMAND ${TUNE_GZIP} -9nc ${tune_doc_source}/${document} > ${document}.gz
                       DEPENDS ${tune_doc_source}/${document}
                       VERBATIM)
    list(APPEND tune_gzipped ${PROJECT_BINARY_DIR}/${document}.gz)
  endforeach()
  add_custom_target(tune_documents ALL DEPENDS ${tune_gzipped})
  install(FILES ${PROJECT_BINARY_DIR}/tune.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${tune_doc_source}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${tune_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# Optimized builds get the hardening that Debian builds its packages with (dpkg-buildflags).
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(tune_optimized $<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>)
  target_compile_options(tune PRIVATE
                         $<${tune_optimized}:-D_FORTIFY_SOURCE=2 -fstack-protector-strong>)
  target_link_options(tune PRIVATE $<${tune_optimized}:LINKER:-z,relro,-z,now>)
  # The C++ runtime is linked in: loaded as a shared library, it cost each start about 2 ms of CPU
  # as measured. Nothing of C++ crosses into the sound libraries, which are C.
  target_link_options(tune PRIVATE $<${tune_optimized}:-static-libstdc++ -static-libgcc>)
endif()

set(CPACK_PACKAGE_NAME tune)
set(CPACK_PACKAGE_CONTACT
    "tune maintainers <maintainers@users.noreply.c-seed-198cd401.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "compose a tune note by note at the console and hear it played")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()

# Debian: tune_<version>_<arch>.deb, installed under /usr.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What a desktop needs for ALSA's default device to reach its sound server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2-plugins | pipewire-alsa")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
tune asks for a tune one note at a time, each note a pitch in hertz and a
length in milliseconds, echoes every note back to be kept or dropped, and on
request plays the whole tune from its first note, listing each note as it
sounds.

Its dialogue is plain text on standard input and output, so a tune can be
typed at the terminal, kept in a file and played again with tune < file.
Notes sound as sine tones through ALSA's default device, and so through
PulseAudio or PipeWire; without a device the tune keeps its time in silence.]])

include(CPack)
