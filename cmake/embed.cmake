# Writes OUTPUT, a C++ file that defines the bytes of INPUT as `NAME` (a string_view).
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp"
  "#include <string_view>\n"
  "namespace quenvar {\n"
  "namespace { constexpr char kBytes[] = {${bytes} 0}; }\n"
  "extern const std::string_view ${NAME}(kBytes, ${size});\n"
  "}  // namespace quenvar\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
