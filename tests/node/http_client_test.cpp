// The HTTP(S) client against a real loopback server: whole bodies, chunked delivery, verified
// TLS with a test CA, redirects left alone, and the three ways an exchange can go wrong.
#include "node/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sync_test_support.h"
#include "test_http_server.h"

namespace qv::node {
namespace {

using testing::TestHttpServer;
using testing::TestResponse;

// Builds a request that holds only the URL. Method and body keep whatever defaults HttpRequest
// gives them; PostsTheBody is the one test that sets them.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The response is captured by value, so every request gets the same answer. The handler ignores
// the target string it is passed; the tests read targets back from server.targets() instead.
TestHttpServer::Handler answer_with(TestResponse response) {
  return [response](const std::string&) { return response; };
}

// A 404 still comes back as answered, because the status is reported in the head rather than as a
// failure. The two chunks "abc" and "def" add up to the declared length 3+3=6, and the body is
// their concatenation. The query string reaches the server unchanged.
TEST(HttpClient, CollectsTheWholeBodyAndTheHead) {
  TestResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=latin1"}};
  response.chunks = {"abc", "def"};
  TestHttpServer server("127.0.0.1", 0, answer_with(response));
  const HttpAnswer answer = http_fetch_whole(get(server.base_url() + "/x?y=1"));
  EXPECT_EQ(answer.outcome.kind, HttpOutcome::Kind::answered);
  EXPECT_EQ(answer.outcome.head.status, 404);
  EXPECT_EQ(answer.outcome.head.content_length, 6u);
  EXPECT_EQ(answer.outcome.head.content_type, "text/plain; charset=latin1");
  EXPECT_EQ(answer.body, "abcdef");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/x?y=1"});
}

// Three chunks of 100 bytes make the declared length 300, so the head callback records "head 300"
// before any chunk arrives.
TEST(HttpClient, HandsOverTheHeadBeforeTheChunksInOrder) {
  TestResponse response;
  response.chunks = {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')};
  TestHttpServer server("127.0.0.1", 0, answer_with(response));
  std::vector<std::string> seen;
  const HttpOutcome outcome = http_fetch(
      get(server.base_url() + "/"),
      [&](const HttpResponseHead& head) {
        // Dereferencing content_length relies on the server declaring a length by default.
        seen.push_back("head " + std::to_string(*head.content_length));
        return true;
      },
      [&](std::string_view chunk) {
        // The expected vector holds exactly three 100-byte entries, so this test expects each
        // delivered chunk to match one server write.
        seen.emplace_back(chunk);
        return true;
      });
  EXPECT_EQ(outcome.kind, HttpOutcome::Kind::answered);
  EXPECT_EQ(seen, (std::vector<std::string>{"head 300", std::string(100, 'a'),
                                            std::string(100, 'b'), std::string(100, 'c')}));
}

// A default TestResponse has no chunks, yet the head callback must still run exactly once and
// report a length of 0.
TEST(HttpClient, AnEmptyBodyStillDeliversTheHead) {
  TestHttpServer server("127.0.0.1", 0, answer_with(TestResponse{}));
  int heads = 0;
  // The comma expression counts the call and still returns true, so the fetch goes on.
  const HttpOutcome outcome = http_fetch(
      get(server.base_url() + "/"), [&](const HttpResponseHead&) { return ++heads, true; },
      [](std::string_view) { return true; });
  EXPECT_EQ(outcome.kind, HttpOutcome::Kind::answered);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(outcome.head.content_length, 0u);
}

// The 302 and its Location header come back as an ordinary answer. The server's targets hold only
// "/start", which proves that "/elsewhere" was never requested.
TEST(HttpClient, DoesNotFollowRedirects) {
  TestResponse response;
  response.status = 302;
  response.headers = {{"Location", "/elsewhere"}};
  TestHttpServer server("127.0.0.1", 0, answer_with(response));
  const HttpAnswer answer = http_fetch_whole(get(server.base_url() + "/start"));
  EXPECT_EQ(answer.outcome.kind, HttpOutcome::Kind::answered);
  EXPECT_EQ(answer.outcome.head.status, 302);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/start"});
}

TEST(HttpClient, ReportsFailuresByKind) {
  // Nothing listens on port 9 of this address.
  EXPECT_EQ(http_fetch_whole(get("http://127.0.0.1:9/")).outcome.kind,
            HttpOutcome::Kind::no_answer);
  // This URL has a port but an empty host. Like the text that is no URL at all and the file:
  // scheme, it ends as no_answer, the same kind as a refused connection.
  EXPECT_EQ(http_fetch_whole(get("http://:33369/blockchain")).outcome.kind,
            HttpOutcome::Kind::no_answer);
  EXPECT_EQ(http_fetch_whole(get("not a url")).outcome.kind, HttpOutcome::Kind::no_answer);
  EXPECT_EQ(http_fetch_whole(get("file:///etc/passwd")).outcome.kind, HttpOutcome::Kind::no_answer);

  // The server declares 100 bytes but sends only 10. The head was already received, so the kind is
  // body_broken, the declared length is kept and an error text is set.
  TestResponse cut;
  cut.chunks = {"0123456789"};
  cut.declared_length = 100;
  TestHttpServer server("127.0.0.1", 0, answer_with(cut));
  const HttpAnswer broken = http_fetch_whole(get(server.base_url() + "/"));
  EXPECT_EQ(broken.outcome.kind, HttpOutcome::Kind::body_broken);
  EXPECT_EQ(broken.outcome.head.content_length, 100u);
  EXPECT_FALSE(broken.outcome.error.empty());
}

// The head callback returns false, so the outcome is stopped rather than answered, even though the
// server has chunks to send.
TEST(HttpClient, StopsWhenACallbackSaysSo) {
  TestResponse response;
  response.chunks = {"a", "b"};
  TestHttpServer server("127.0.0.1", 0, answer_with(response));
  const HttpOutcome outcome = http_fetch(
      get(server.base_url() + "/"), [](const HttpResponseHead&) { return false; },
      [](std::string_view) { return true; });
  EXPECT_EQ(outcome.kind, HttpOutcome::Kind::stopped);
}

TEST(HttpClient, VerifiesHttpsAgainstTheConfiguredCa) {
  testing::TempWorkingDir dir;
  const testing::TestTls tls = testing::make_test_tls("127.0.0.1");
  TestResponse response;
  response.chunks = {"secure"};
  TestHttpServer server("127.0.0.1", 0, answer_with(response), tls);

  // Without the test CA the server's certificate is not trusted.
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(http_fetch_whole(get(server.base_url() + "/")).outcome.kind,
            HttpOutcome::Kind::no_answer);

  // The variable is set only around the second fetch, so the test relies on the client reading
  // SSL_CERT_FILE at fetch time.
  const auto ca_file = dir.path() / "ca.pem";
  testing::write_file(ca_file, tls.ca_pem);
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  const HttpAnswer answer = http_fetch_whole(get(server.base_url() + "/"));
  ::unsetenv("SSL_CERT_FILE");
  // The variable was unset before this check so that it does not reach later tests. The streamed
  // error text shows why the exchange failed, if it did.
  EXPECT_EQ(answer.outcome.kind, HttpOutcome::Kind::answered) << answer.outcome.error;
  EXPECT_EQ(answer.body, "secure");
}

// A header line that starts with white space folds into the line before it; like curl, the
// client takes no length or type from it.
TEST(HttpClient, TakesNoHeaderFromAFoldedLine) {
  // Each case pairs a folded header value with the length and type the client must report anyway.
  struct Case {
    const char* name;
    std::string folded_value;  // the value of an X-Note header, with its folded lines
    bool declare_length;
    std::optional<std::uint64_t> content_length;
    std::string content_type;
  };
  // The first case declares a real length of 5 next to a folded 999 and expects 5. The next two
  // have no real length, so the folded one must not create one; the third folds with a tab. The
  // last must keep text/plain despite a folded type.
  const Case cases[] = {
      {"folded length beside the real one", "a\r\n Content-Length: 999", true, 5u, ""},
      {"folded length alone", "a\r\n Content-Length: 999", false, std::nullopt, ""},
      {"tab-folded length alone", "a\r\n\tContent-Length: 999", false, std::nullopt, ""},
      {"folded type", "a\r\n  Content-Type: text/evil", true, 5u, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse response;
    response.headers = {{"Content-Type", "text/plain"}, {"X-Note", c.folded_value}};
    // Cases that expect no type erase the first header, so this relies on Content-Type being first
    // in the list.
    if (c.content_type.empty()) response.headers.erase(response.headers.begin());
    response.chunks = {"hello"};
    // With declare_length false the server sends no Content-Length, so any reported length could
    // only come from the folded line.
    response.declare_length = c.declare_length;
    TestHttpServer server("127.0.0.1", 0, answer_with(response));
    const HttpAnswer answer = http_fetch_whole(get(server.base_url() + "/"));
    EXPECT_EQ(answer.outcome.kind, HttpOutcome::Kind::answered) << answer.outcome.error;
    EXPECT_EQ(answer.outcome.head.content_length, c.content_length);
    EXPECT_EQ(answer.outcome.head.content_type, c.content_type);
    // The folded text stays inside X-Note's value, so the body remains "hello" in every case.
    EXPECT_EQ(answer.body, "hello");
  }
}

// The handler ignores the method and the body. This only shows that a POST with a JSON body
// completes as answered.
TEST(HttpClient, PostsTheBody) {
  TestHttpServer server("127.0.0.1", 0, answer_with(TestResponse{}));
  HttpRequest post = get(server.base_url() + "/jrpc/trx");
  post.method = "POST";
  post.body = "{\"a\":1}";
  const HttpAnswer answer = http_fetch_whole(post);
  EXPECT_EQ(answer.outcome.kind, HttpOutcome::Kind::answered);
}

}  // namespace
}  // namespace qv::node
