# Turns IN (the page) into OUT, a C++ source holding its bytes unchanged.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 16 bytes per line keeps the generated file easy on editors and compilers.
string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 16 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
file(WRITE "${OUT}.tmp"
"// Generated from page.html; do not edit.\n"
"#include <cstddef>\n"
"namespace tarn::inspector::detail {\n"
"extern const char kPageHtml[];\n"
"extern const std::size_t kPageHtmlSize;\n"
"const char kPageHtml[] =\n    \"${escaped}\";\n"
"const std::size_t kPageHtmlSize = sizeof(kPageHtml) - 1;\n"
"} // namespace tarn::inspector::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
