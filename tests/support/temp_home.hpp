#pragma once
// TempHome is a temporary folder removed with its content at the end of the test; it can stand
// in as the user's home folder for the platform's folder lookups.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quenvar::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // Points HOME at this folder and clears XDG_CONFIG_HOME until destroyed.
  void activate();
  // The configuration folder the program uses under this home.
  std::string configDir() const { return path_ + "/.config/Dravik"; }

 private:
  std::string path_;
  std::optional<std::string> oldHome_, oldXdg_;
  bool active_ = false;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

}  // namespace quenvar::test
