#pragma once
// Every line the program prints goes through here: one write(2) per text, so lines from
// concurrent tasks never interleave mid-line. Failed writes are ignored.

#include <string_view>

namespace tarn::cli {

void writeOut(std::string_view text);
void writeErr(std::string_view text);

} // namespace tarn::cli
