#include "vrax-core/output.hpp"

#include <cstdio>
#include <string>

namespace vrax {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // A stream without a reader swallows the line; that is not an error here.
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_line(stdout, line); }
void write_stderr_line(std::string_view line) { write_line(stderr, line); }

}  // namespace vrax
