# The pixel font, embedded with its licence.
#
# DotGothic16 (Debian package fonts-dotgothic16, SIL Open Font License 1.1) carries Japanese glyphs and weighs
# 4.4 MB; the application embeds a cut of it with only the Latin letters and the punctuation its texts use.
# The cut is made at build time with fontTools' subsetter (pyftsubset), and again only when the font or this
# file changes. The licence is copied next to it and embedded too.
set(QUORVEL_PIXEL_FONT "/usr/share/fonts/truetype/dotgothic16/DotGothic16-Regular.ttf" CACHE FILEPATH
    "The DotGothic16 font the embedded pixel font is cut from (Debian package fonts-dotgothic16)")
set(QUORVEL_PIXEL_FONT_LICENCE "/usr/share/doc/fonts-dotgothic16/copyright" CACHE FILEPATH
    "The licence of the pixel font, embedded with it (Debian package fonts-dotgothic16)")
foreach(required IN ITEMS QUORVEL_PIXEL_FONT QUORVEL_PIXEL_FONT_LICENCE)
  if(NOT EXISTS "${${required}}")
    message(FATAL_ERROR "The pixel font is missing: ${${required}} does not exist. Install the Debian package "
                        "fonts-dotgothic16, or set ${required} to the file.")
  endif()
endforeach()

# The subsetter: the pyftsubset command (Debian package fonttools), or else the fontTools.subset module run by a
# Python that has it (Debian package python3-fonttools installs the module for the system's /usr/bin/python3,
# which need not be the first python3 on the path).
if(NOT QUORVEL_FONT_SUBSETTER)
  find_program(QUORVEL_PYFTSUBSET pyftsubset NO_CMAKE_FIND_ROOT_PATH)
  if(QUORVEL_PYFTSUBSET)
    set(subsetter "${QUORVEL_PYFTSUBSET}")
  else()
    find_program(QUORVEL_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH)
    foreach(python IN ITEMS ${QUORVEL_PYTHON3} /usr/bin/python3)
      if(EXISTS "${python}")
        execute_process(COMMAND "${python}" -c "import fontTools.subset"
                        RESULT_VARIABLE has_fonttools OUTPUT_QUIET ERROR_QUIET)
        if(has_fonttools EQUAL 0)
          set(subsetter "${python};-m;fontTools.subset")
          break()
        endif()
      endif()
    endforeach()
  endif()
  if(NOT subsetter)
    message(FATAL_ERROR "pyftsubset is missing: the pixel font cannot be cut down. Install the Debian package "
                        "python3-fonttools (or fonttools), or set QUORVEL_FONT_SUBSETTER to the command.")
  endif()
  set(QUORVEL_FONT_SUBSETTER "${subsetter}" CACHE STRING "The font subsetter command (pyftsubset)" FORCE)
endif()

set(pixel_font_dir "${CMAKE_CURRENT_BINARY_DIR}/fonts")
set(pixel_font "${pixel_font_dir}/DotGothic16-Latin.ttf")
set(pixel_font_licence "${pixel_font_dir}/DotGothic16-LICENSE.txt")
file(MAKE_DIRECTORY "${pixel_font_dir}")
configure_file("${QUORVEL_PIXEL_FONT_LICENCE}" "${pixel_font_licence}" COPYONLY)

# Basic Latin, Latin-1 Supplement (Spanish and the other western European letters), dashes, quotation marks,
# bullet and ellipsis, single guillemets, euro and trade mark signs, and the four arrows.
set(pixel_font_characters "U+0020-007E,U+00A0-00FF,U+2010-2027,U+2039-203A,U+20AC,U+2122,U+2190-2193")
add_custom_command(
  OUTPUT "${pixel_font}"
  COMMAND ${QUORVEL_FONT_SUBSETTER} "${QUORVEL_PIXEL_FONT}" "--unicodes=${pixel_font_characters}"
          "--output-file=${pixel_font}"
  DEPENDS "${QUORVEL_PIXEL_FONT}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Cutting the pixel font down to Latin text"
  VERBATIM)

qt_add_resources(quorvel_app pixelfont
  PREFIX /quorvel/fonts
  BASE "${pixel_font_dir}"
  FILES "${pixel_font}" "${pixel_font_licence}"
)
