# cmake -DMATERIAL=<32-byte file> -DOUT=<header> -P rkmat.cmake
# Writes the root-key material as two shares: a fresh random one and the
# material XOR that share.
file(READ "${MATERIAL}" hex HEX)
string(LENGTH "${hex}" n)
if(NOT n EQUAL 64)
  message(FATAL_ERROR "root-key material ${MATERIAL} must hold exactly 32 bytes")
endif()
string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef share)
set(a "")
set(b "")
foreach(i RANGE 0 31)
  math(EXPR off "${i} * 2")
  string(SUBSTRING "${hex}" ${off} 2 m)
  string(SUBSTRING "${share}" ${off} 2 s)
  math(EXPR x "0x${m} ^ 0x${s}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND a "0x${s},")
  string(APPEND b "${x},")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated: two shares of the root-key material.\n"
     "static const uint8_t kKzrRkShareA[32] = {${a}};\n"
     "static const uint8_t kKzrRkShareB[32] = {${b}};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
