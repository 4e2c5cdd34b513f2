// Debian's toml++ library is built with exceptions, while the program uses
// it without (parse errors as values), so the non-throwing implementation is
// compiled here once.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
