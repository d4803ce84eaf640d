// The user's proxy setting on Windows, as the registry tool prints it.

#include "platform/system_proxy.hpp"
#include "platform/win32.hpp"

namespace quenvar {

SystemProxySetting readSystemProxySetting() {
  // The tool answers in milliseconds; the limit only guards against a hung system.
  win::Captured r = win::runCapture(
      {"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"},
      win::ChildOptions{}, 1 << 20, std::chrono::seconds(10));
  if (!r.started || r.status != 0) return SystemProxySetting{};
  return settingFromRegQuery(r.output);
}

}  // namespace quenvar
