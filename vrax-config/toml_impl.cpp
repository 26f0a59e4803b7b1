// The one translation unit that holds toml++'s compiled parts.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
