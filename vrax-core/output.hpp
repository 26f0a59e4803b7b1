// Output lines: each line is written whole, with one write, so lines from
// different threads never interleave. Standard output carries progress lines;
// standard error warnings, diagnostics and errors.
#pragma once

#include <string_view>

namespace vrax {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace vrax
