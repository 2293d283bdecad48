# A minisign key pair of the tests' own, made once per build folder at configure time: the public key
# is a build value, and the secret half never leaves the build folder. Sets `out_var` to the public key
# file in Base64, as the program carries it.
function(varnok_test_key_pair minisign dir pub sec out_var)
  if(NOT EXISTS "${dir}/${pub}" OR NOT EXISTS "${dir}/${sec}")
    file(MAKE_DIRECTORY "${dir}")
    file(REMOVE "${dir}/${pub}" "${dir}/${sec}")
    execute_process(
      COMMAND "${minisign}" -G -W -p "${dir}/${pub}" -s "${dir}/${sec}"
      INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _error RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test key pair in ${dir}: ${_error}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${dir}/${pub}"
                  OUTPUT_VARIABLE _key RESULT_VARIABLE _result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "cannot read the test public key ${dir}/${pub}")
  endif()
  varnok_check_minisign_pubkey("the test public key ${dir}/${pub}" "${_key}")
  set(${out_var} "${_key}" PARENT_SCOPE)
endfunction()
