# Writes a C++ source that holds files as constant byte arrays.
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFILES=<name>=<path>|... -P embed_files.cmake
# Each <name> becomes `const unsigned char <name>[]` and `const std::size_t
# <name>_size` in namespace <ns>; a NUL byte follows the data, outside its size.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated from the files below; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(item IN LISTS FILES)
    string(FIND "${item}" "=" split)
    string(SUBSTRING "${item}" 0 ${split} name)
    math(EXPR from "${split} + 1")
    string(SUBSTRING "${item}" ${from} -1 path)
    file(SIZE "${path}" size)
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Sixteen bytes a line keeps the file readable for a diff.
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
    string(APPEND text "\n// ${path}\n"
        "extern const unsigned char ${name}[];\n"
        "extern const std::size_t ${name}_size;\n"
        "const unsigned char ${name}[] = {\n${bytes}0x00};\n"
        "const std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND text "\n} // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${text}")
