# Packet protection: ciphers, MACs and the AEAD modes.
ostrel_library(ostrel_ssh_cipher
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cipher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_evp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_plaintext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_aes_gcm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_chacha_poly.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_aes_ctr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mac_hmac.cpp
  DEPS ostrel_base OpenSSL::Crypto)

ostrel_test(ssh_cipher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_test.cpp
  DEPS ostrel_ssh_cipher)

# Interoperability with an independent implementation (asyncssh's packet
# encryption): the tool seals and opens, the script compares.
if(NOT OSTREL_FUZZ)
  add_executable(cipher_interop_tool ${CMAKE_CURRENT_LIST_DIR}/cipher_interop_tool.cpp)
  target_link_libraries(cipher_interop_tool PRIVATE ostrel_ssh_cipher)
  add_test(NAME ssh_cipher_interop
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cipher_interop_test.py $<TARGET_FILE:cipher_interop_tool>)
endif()

ostrel_fuzz_target(cipher_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/cipher_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/cipher_fuzz_corpus
  DEPS ostrel_ssh_cipher)
