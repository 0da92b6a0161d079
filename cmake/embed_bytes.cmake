# Writes the bytes of INPUT as a C++ array NAME (with NAME_size) in namespace NAMESPACE to OUTPUT.
# usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=name -DNAMESPACE=ns -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.new" "// Generated from ${INPUT} by cmake/embed_bytes.cmake.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\nextern const unsigned char ${NAME}[] = {\n${bytes}};\nextern const std::size_t ${NAME}_size = sizeof ${NAME};\n\n} // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
