// Rendering of I/O errors in the diagnostic form of the "Error: " line:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
// The kind names classify the operating system's error numbers, which differ
// between platforms; hence this lives here.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "vrax-core/io_error.hpp"

namespace vrax::platform {

// io_error_kind_name: "NotFound", "PermissionDenied", "AddrInUse", ...;
// "Uncategorized" for a code with no kind of its own.
std::string_view io_error_kind_name(const std::error_code& code);

// debug_io_error: the Os { … } form for system errors, Custom { … } otherwise.
std::string debug_io_error(const IoError& error);

}  // namespace vrax::platform
