# One interface target carries the project's warning flags; TERVALIN_WERROR turns them into errors.
add_library(tervalin_warnings INTERFACE)
target_compile_options(tervalin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  $<$<BOOL:${TERVALIN_WERROR}>:-Werror>)
