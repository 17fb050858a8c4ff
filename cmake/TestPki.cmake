# Test and development certificates, made once per build directory at configure time.
set(PL_TEST_PKI_DIR "${CMAKE_BINARY_DIR}/pki")
execute_process(
    COMMAND sh "${CMAKE_SOURCE_DIR}/tools/test-pki/make-pki.sh" "${PL_TEST_PKI_DIR}"
    RESULT_VARIABLE pki_result)
if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "could not make the test certificates (is openssl installed?)")
endif()
if(NOT PL_EXTRA_CA_FILE STREQUAL "${PL_TEST_PKI_DIR}/ca.pem")
    message(FATAL_ERROR "test builds must trust the test root: "
        "-DPL_EXTRA_CA_FILE=${PL_TEST_PKI_DIR}/ca.pem (the CMake presets set it)")
endif()
