# Writes the page's files into a C++ source as byte arrays, with the path each is served at
# and its media type: cmake -DOUTPUT=file.cpp -DSOURCE_DIR=dir -DFILES="a;b" -P EmbedPage.cmake.
# index.html is served at /, every other file at /NAME.
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ "${SOURCE_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
        bytes "${bytes}")
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.png$")
        set(type "image/png")
    else()
        message(FATAL_ERROR "EmbedPage.cmake: no media type for ${name}")
    endif()
    if(name STREQUAL "index.html")
        set(path "/")
    else()
        set(path "/${name}")
    endif()
    string(APPEND arrays "const unsigned char kFile${index}[] = {\n    ${bytes}};\n")
    string(APPEND table "    {\"${path}\", \"${type}\", kFile${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by programs/monitor/EmbedPage.cmake from programs/monitor/page/.
#include \"programs/monitor/PageAssets.h\"

namespace korvane::monitor {

namespace {

${arrays}
}  // namespace

const PageAsset kPageAssets[] = {
${table}};
const std::size_t kPageAssetCount = ${index};

}  // namespace korvane::monitor
")
# Rewritten only when it changed, so that a build after an unrelated change compiles nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
