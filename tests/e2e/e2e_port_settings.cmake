# cmake -DPORT_FILE=<file> -DIN=<settings source with @E2E_PORT@> -DOUT=<settings source> -P e2e_port_settings.cmake
#
# Writes OUT: IN with the port that PORT_FILE holds in place of @E2E_PORT@. OUT is left as
# it is when its text would not change, so nothing is compiled again for nothing.
file(READ "${PORT_FILE}" port)
string(STRIP "${port}" port)
if(NOT port MATCHES "^[0-9]+$" OR port LESS 1 OR port GREATER 65535)
  message(FATAL_ERROR "${PORT_FILE} must hold a TCP port (1 to 65535), not \"${port}\"")
endif()
file(READ "${IN}" text)
string(REPLACE "@E2E_PORT@" "${port}" text "${text}")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
