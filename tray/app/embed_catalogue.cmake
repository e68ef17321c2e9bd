# Writes a C++ source holding one compiled catalogue as bytes (the English one, built into the
# program so that it speaks proofread English even without its catalogue files).
# Run as: cmake -DIN=<file.mo> -DOUT=<file.cpp> -P embed_catalogue.cmake
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}.tmp "// Generated from tray/lang/en_US.po by embed_catalogue.cmake; do not edit.
#include <cstddef>

namespace Tray_App {
extern const unsigned char kBuiltInEnglish[];
extern const size_t kBuiltInEnglishSize;
const unsigned char kBuiltInEnglish[] = {
${_bytes}};
const size_t kBuiltInEnglishSize = ${_size};
}  // namespace Tray_App
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
