# Writes the bytes of INPUT as a C++ array (kPlayerHtml, kPlayerHtmlSize) to OUTPUT.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from segments_player.html; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char kPlayerHtml[] = {\n${_bytes}0x00};\n"
  "extern const std::size_t kPlayerHtmlSize = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
