# Writes OUTPUT, a C++ source defining korvane::viz::FUNCTION() as the bytes of INPUT.
# Run as a build step, so editing the page rebuilds only this one generated file.
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; edit that file instead.
#include \"viz/page.hpp\"

namespace korvane::viz {
namespace {
constexpr char kPage[] = {
${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() { return {kPage, sizeof kPage}; }

}  // namespace korvane::viz
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
