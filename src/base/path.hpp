#pragma once
// Paths as the program holds them, UTF-8 text, and as std::filesystem takes them. Every path
// that reaches std::filesystem goes through these: a std::filesystem::path made from a
// std::string, or read back with string(), takes the C library's code page on Windows, where
// file names are UTF-16. On POSIX the bytes pass unchanged, whatever they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace quenvar {

// The path named by `utf8`. Where names are UTF-16, each byte that starts no valid UTF-8
// sequence becomes U+FFFD.
std::filesystem::path fsPath(std::string_view utf8);
// The UTF-8 text of `path`. Where names are UTF-16, an unpaired surrogate becomes U+FFFD.
std::string pathText(const std::filesystem::path& path);
// `name` in the folder `dir`, joined with the system's separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quenvar
