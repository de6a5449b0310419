# Run by `cmake --install`: writes the desktop entry for the folder the program is being installed to,
# and hands the same entry to the installing user's desktop (not when staging into DESTDIR).
# In: KALVO_DESKTOP_TEMPLATE, KALVO_DESKTOP_ENTRY, and CMake's CMAKE_INSTALL_PREFIX.

get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# A desktop entry's string values escape the backslash and line breaks; Exec's quoted argument also escapes
# the quote, backquote, dollar and backslash, and doubles the percent sign (field codes).
function(kalvo_entry_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(kalvo_exec_argument out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  kalvo_entry_string(text "\"${text}\"")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

kalvo_exec_argument(KALVO_EXEC "${folder}/transmissor")
kalvo_entry_string(KALVO_FOLDER "${folder}")
kalvo_entry_string(KALVO_ICON "${folder}/kalvo-transmissor.svg")
file(READ "${KALVO_DESKTOP_TEMPLATE}" template)
string(CONFIGURE "${template}" entry @ONLY)

set(target "$ENV{DESTDIR}${folder}/${KALVO_DESKTOP_ENTRY}")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")

if("$ENV{DESTDIR}" STREQUAL "")
  if(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(apps "$ENV{XDG_DATA_HOME}/applications")
  else()
    set(apps "$ENV{HOME}/.local/share/applications")
  endif()
  file(MAKE_DIRECTORY "${apps}")
  file(WRITE "${apps}/${KALVO_DESKTOP_ENTRY}" "${entry}")
  message(STATUS "Desktop entry: ${apps}/${KALVO_DESKTOP_ENTRY} (starts ${folder}/transmissor)")
endif()
