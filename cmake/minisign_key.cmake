# A minisign public key as the build carries it: the Base64 of the two-line key file, a comment line
# and the key line (the Base64 of 42 bytes). The comment names the key id in hexadecimal without its
# leading zeros, so a key whose id starts with a zero is a few characters shorter than the usual 152:
# the check reads the text instead of counting it.
#
# Also a script, for the test of this check: cmake -DKEY=TEXT -P minisign_key.cmake
function(varnok_check_minisign_pubkey what text)
  set(_scratch "${CMAKE_CURRENT_BINARY_DIR}/.minisign-key-check")
  if(CMAKE_SCRIPT_MODE_FILE)
    string(RANDOM LENGTH 12 _suffix)
    set(_scratch "/tmp/.varnok-minisign-key-check-${_suffix}")
  endif()
  file(WRITE "${_scratch}" "${text}")
  execute_process(COMMAND base64 --decode "${_scratch}" OUTPUT_VARIABLE _decoded RESULT_VARIABLE _result
                  ERROR_QUIET)
  file(REMOVE "${_scratch}")
  set(_problem "")
  if(NOT text MATCHES "^[A-Za-z0-9+/]+=*$")
    set(_problem "it is not Base64 text")
  elseif(NOT _result EQUAL 0)
    set(_problem "it does not decode as Base64")
  elseif(NOT _decoded MATCHES "^untrusted comment: [^\n]*\n([A-Za-z0-9+/]+=*)\n?$")
    set(_problem "its decoding is not a comment line followed by a key line")
  else()
    string(LENGTH "${CMAKE_MATCH_1}" _key_line_length)
    if(NOT _key_line_length EQUAL 56)
      set(_problem "its key line is not the 56 characters of a minisign key")
    endif()
  endif()
  if(_problem)
    message(FATAL_ERROR "${what} must be the Base64 of a minisign public key file (the content of "
                        "`minisign -G`'s .pub file): ${_problem}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  varnok_check_minisign_pubkey("KEY" "${KEY}")
endif()
