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
