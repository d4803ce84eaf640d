#pragma once
// File names from servers and addresses, made safe for every file system we write to: a name
// never chooses a folder and is never empty.

#include <string>
#include <string_view>

namespace quenvar {

// Trims, replaces < > : " / \ | ? * and control characters by "_", drops trailing dots and
// blanks, prefixes reserved device names with "_" and cuts names over 200 bytes at a UTF-8
// boundary, keeping a short extension. Never empty ("download").
std::string sanitizeName(std::string_view text);

// The file name of a Content-Disposition value (RFC 2183 parameters with RFC 2231 extended
// values, else a lenient pattern), sanitised; "" when the value names no file.
std::string fileNameFromHeader(std::string_view value);

// A file name for a URL: a "filename", "file" or "name" query value with a dot, else the last
// path element (decoded twice), else the host without "www."; never empty.
std::string fileNameFromURL(std::string_view url);

// Whether anything at all sits at `path`, a dangling link included. A status that cannot be
// read counts as free.
bool pathTaken(const std::string& path);

// Where the extension of a name begins: its last dot, when no "/" or "\\" follows it;
// npos when the name has no extension.
size_t extensionDot(std::string_view name);

}  // namespace quenvar
