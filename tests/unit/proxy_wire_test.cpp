// What an HTTP proxy receives from the client when the settings hold awkward text: user names
// and passwords travel only inside the Basic credentials, exactly as stored, and a proxy host
// with line breaks never becomes a request.

#include <gtest/gtest.h>

#include "network/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace quenvar {
namespace {

using test::FakeConnection;
using test::FakeRequest;

ProxySpec httpProxy(const std::string& host, int port, const std::string& user,
                    const std::string& pass) {
  ProxySpec spec;
  spec.Type = "http";
  spec.Host = host;
  spec.Port = port;
  spec.User = user;
  spec.Pass = pass;
  return spec;
}

Error fetch(const HttpClient& client, const std::string& url) {
  return client.get(
      CancelToken(), HttpRequest{url, {}}, [](const HttpResponse&) { return true; },
      [](const char*, size_t) { return true; });
}

TEST(ProxyWire, CredentialsAreSentAsBasicAuthAndNeverAsHeaderLines) {
  test::FakeHttpServer proxy;
  proxy.on("http://files.example.invalid/f",
           [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "ok"); });
  struct Case {
    std::string user, pass, credentials;  // the last: base64 of "user:pass"
  };
  const Case cases[] = {
      {"qu@ser %1", "p:w@ \xc3\xbc%2", "cXVAc2VyICUxOnA6d0Agw7wlMg=="},
      {"u\r\nX-Injected: 1", "p", "dQ0KWC1JbmplY3RlZDogMTpw"},
      {"name", "", "bmFtZTo="},  // an empty password still sends "name:"
      // Percent escapes are text like any other, never decoded on the way.
      {"bob%41", "pa%20ss", "Ym9iJTQxOnBhJTIwc3M="},
      {"u", "#%20\"", "dTojJTIwIg=="},
      {"%00", "%zz%", "JTAwOiV6eiU="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    HttpClient client(buildTransport(httpProxy("127.0.0.1", proxy.port(), c.user, c.pass)));
    Error err = fetch(client, "http://files.example.invalid/f");
    ASSERT_FALSE(err) << err.message();
    const FakeRequest seen = proxy.requests().back();
    EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic " + c.credentials);
    EXPECT_FALSE(seen.has("X-Injected"));
  }
}

TEST(ProxyWire, GarbageProxyHostFailsWithoutARequest) {
  test::FakeHttpServer site;
  for (const std::string host : {"127.0.0.1\r\nX-Injected: 1", "127.0.0.1/x", "not a host"}) {
    SCOPED_TRACE(host);
    HttpClient client(buildTransport(httpProxy(host, site.port(), "", "")));
    Error err = fetch(client, "http://files.example.invalid/f");
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
  }
  EXPECT_EQ(site.connections(), 0);
}

}  // namespace
}  // namespace quenvar
