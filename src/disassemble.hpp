#pragma once

#include <string>
#include <string_view>

// The listing of a record stream that assembles back to exactly its bytes:
// record lines where the records are well formed and a listing line can
// carry them, `raw:` lines for everything else (malformed or cut-off
// records, unknown types, strings and texts that hold a line feed, string
// fields padded with anything but zero bytes). Unlike recdump's output it
// loses nothing, so a fuzzer's finding can be kept as a listing.
std::string disassemble(std::string_view stream);
