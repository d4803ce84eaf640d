#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quenvar::test {

namespace {
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempHome::~TempHome() {
  if (active_) {
    restoreEnv("HOME", oldHome_);
    restoreEnv("XDG_CONFIG_HOME", oldXdg_);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempHome::activate() {
  if (!active_) {
    oldHome_ = getEnv("HOME");
    oldXdg_ = getEnv("XDG_CONFIG_HOME");
    active_ = true;
  }
  ::setenv("HOME", path_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quenvar::test
