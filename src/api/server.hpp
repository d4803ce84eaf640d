#pragma once
// Server is the local control interface: the route table, the host check, the two access
// guards (the token for "/api/", extension origins for "/ext/"), the page and the endpoints.
// It owns nothing but a reference to the engine and the desktop seams below.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "base/json.hpp"

namespace quenvar {

class Engine;

// The build string; defined apart from the rest of the program.
extern const std::string_view kBuild;
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr size_t kMaxBody = 8 << 20;
// The links of one batch offered by the browser extension: every state reply carries them
// until the batch is dismissed.
inline constexpr size_t kMaxBatchLinks = 5000;

// The page document with the placeholder "__TOKEN__" once.
extern const std::string_view kPageHTML;

// Status 200, the JSON content type, no caching, the value and a newline.
void js(ApiResponse& res, const Json& value);
void js(ApiResponse& res, const OrderedJson& value);
// A body already written as JSON (without the newline).
void jsRaw(ApiResponse& res, std::string body);
// The first JSON value of the body; none when the body is empty, malformed or too large.
std::optional<Json> readJSON(const ApiRequest& req);
// {"chrome", "firefox"}: the browser extensions' folders in `programDir`, or null unless both
// are there.
Json extensionFolders(const std::string& programDir);

class Server {
 public:
  explicit Server(Engine& e);

  // The router over the whole route table; unknown paths reach the page handler, which
  // answers 404.
  Handler handler();
  // The same routes' access checks on a request whose body has not been read: a refusal is
  // answered at once, and so are the page and the 404, which need no body.
  HeaderHandler headerHandler();

  bool hostOK(const ApiRequest& req) const;
  Handler guard(Handler h);
  Handler ext(Handler h, bool allowPlainGet = false);

  // Carries out one "/api/action" request.
  void action(const std::string& op, const std::vector<std::string>& ids, const std::string& queue,
              bool files);

  Engine& e;

  // Desktop calls, replaceable in tests.
  std::function<void(const std::string&)> openPath;
  std::function<void(const std::string&)> revealFile;
  std::function<std::string()> clipboardText;
  std::function<std::string(const std::string&)> pickFolder;
  // Where the browser extensions' folders are looked for: the running program's own folder.
  std::string programDir;

 private:
  // A route's handler and the access check it starts with.
  struct Route {
    HeaderHandler check;
    Handler handler;
  };
  using RouteTable = std::map<std::string, Route, std::less<>>;
  std::shared_ptr<const RouteTable> routes();

  // The access checks of guard and ext: true lets the request through; false leaves the
  // refusal (or the extension preflight's answer) in `res`.
  bool guardCheck(const ApiRequest& req, ApiResponse& res);
  bool extCheck(const ApiRequest& req, ApiResponse& res, bool allowPlainGet);

  void page(const ApiRequest& req, ApiResponse& res);
  // State and control.
  void state(const ApiRequest& req, ApiResponse& res);
  void config(const ApiRequest& req, ApiResponse& res);
  void bye(const ApiRequest& req, ApiResponse& res);
  void dismiss(const ApiRequest& req, ApiResponse& res);
  void powerCancel(const ApiRequest& req, ApiResponse& res);
  void openUI(const ApiRequest& req, ApiResponse& res);
  void quit(const ApiRequest& req, ApiResponse& res);
  // Downloads.
  void add(const ApiRequest& req, ApiResponse& res);
  void probe(const ApiRequest& req, ApiResponse& res);
  void expand(const ApiRequest& req, ApiResponse& res);
  void actionEndpoint(const ApiRequest& req, ApiResponse& res);
  void props(const ApiRequest& req, ApiResponse& res);
  void open(const ApiRequest& req, ApiResponse& res);
  void url(const ApiRequest& req, ApiResponse& res);
  // Desktop.
  void clipboard(const ApiRequest& req, ApiResponse& res);
  void browse(const ApiRequest& req, ApiResponse& res);
  // Proxy.
  void proxySystem(const ApiRequest& req, ApiResponse& res);
  void proxyTest(const ApiRequest& req, ApiResponse& res);
  // Browser extension.
  void extPing(const ApiRequest& req, ApiResponse& res);
  void extAdd(const ApiRequest& req, ApiResponse& res);
  void extBatch(const ApiRequest& req, ApiResponse& res);

  void move(const std::string& id, const std::string& op);
  void turbo(const std::string& id, bool on);
};

}  // namespace quenvar
