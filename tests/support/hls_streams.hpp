#pragma once
// What the HLS tests need to make streams: AES-CBC encryption as stream packagers write it, and
// outside tools (ffmpeg, ffprobe) run with their output collected.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quenvar::test {

// AES-CBC with PKCS#7 padding; the key's length (16, 24, 32) selects AES-128, -192 or -256.
std::string aesEncrypt(const std::string& plain, const std::string& key, const std::string& iv);

// The IV of a segment whose key names none: its media sequence number, big-endian, in 16 bytes.
std::string sequenceIV(uint64_t number);

// Lower-case hexadecimal of bytes.
std::string hexOf(const std::string& bytes);

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not end within the limit
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] found on PATH) without a shell between it and its arguments, and waits
// for it; a program still running after `limit` is killed. `scratch` is a folder for the
// captured output.
ToolRun runTool(const std::vector<std::string>& argv, const std::string& scratch,
                std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace quenvar::test
