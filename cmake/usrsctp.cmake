# Without USRSCTP_ROOT, Debian's libusrsctp-dev. scripts/build points USRSCTP_ROOT at an
# optimised static build of the same source (scripts/usrsctp-linux), and the Windows
# cross build at its own static build.
if(NOT TARGET usrsctp::usrsctp)
  # The finds are cached: look again when the root changes, or a build folder configured
  # once with Debian's library would keep it.
  if(NOT "${USRSCTP_ROOT}" STREQUAL "${LOXEN_USRSCTP_ROOT_FOUND}")
    unset(USRSCTP_INCLUDE_DIR CACHE)
    unset(USRSCTP_LIBRARY CACHE)
  endif()
  find_path(USRSCTP_INCLUDE_DIR usrsctp.h HINTS ${USRSCTP_ROOT}/include)
  find_library(USRSCTP_LIBRARY NAMES usrsctp libusrsctp.a HINTS ${USRSCTP_ROOT}/lib)
  if(NOT USRSCTP_INCLUDE_DIR OR NOT USRSCTP_LIBRARY)
    message(FATAL_ERROR "usrsctp not found (apt-get install libusrsctp-dev)")
  endif()
  set(LOXEN_USRSCTP_ROOT_FOUND "${USRSCTP_ROOT}" CACHE INTERNAL "")
  message(STATUS "usrsctp: ${USRSCTP_LIBRARY}")
  add_library(usrsctp::usrsctp UNKNOWN IMPORTED)
  set_target_properties(usrsctp::usrsctp PROPERTIES
    IMPORTED_LOCATION ${USRSCTP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${USRSCTP_INCLUDE_DIR})
  # What our own builds corrected in usrsctp's source (scripts/lib/deps.sh), so that the
  # tests of a correction are skipped, not failed, with Debian's library.
  set(_corrections "")
  if(USRSCTP_ROOT AND EXISTS "${USRSCTP_ROOT}/share/loxen/usrsctp-corrections")
    file(STRINGS "${USRSCTP_ROOT}/share/loxen/usrsctp-corrections" _corrections)
  endif()
  if("t3-restart" IN_LIST _corrections)
    set_property(TARGET usrsctp::usrsctp APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
      LOXEN_USRSCTP_T3_RESTART=1)
  else()
    message(STATUS "usrsctp: without the T3 restart correction (scripts/lib/deps.sh)")
  endif()
  if("hb-ack-rtx" IN_LIST _corrections)
    set_property(TARGET usrsctp::usrsctp APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
      LOXEN_USRSCTP_HB_ACK_RTX=1)
  endif()
  if(WIN32)
    set_property(TARGET usrsctp::usrsctp APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 iphlpapi)
    # For C and C++ only: the resource compiler (windres) hands its definitions to a shell,
    # which reads the <...> as redirections. ($<ANGLE-R> is the ">", which would otherwise
    # end the generator expression.)
    set_property(TARGET usrsctp::usrsctp APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
      "$<$<COMPILE_LANGUAGE:C,CXX>:SCTP_STDINT_INCLUDE=<stdint.h$<ANGLE-R>>")
  endif()
endif()
