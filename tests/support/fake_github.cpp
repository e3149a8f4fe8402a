#include "tests/support/fake_github.hpp"

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::repotest {
namespace {

namespace fs = std::filesystem;
using base::json;

// Builds the extension from its text form with the certificate as both issuer and subject. Returns
// false when OpenSSL rejects the text or the add fails, freeing the local copy either way.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The result is true only when the PEM writer returned 1 and the file also closed cleanly.
bool writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = write(f) == 1;
  return std::fclose(f) == 0 && ok;
}

// A P-256 key and a self-signed certificate valid for the IP 127.0.0.1 (a
// client checks the address, not the common name), marked as its own CA so
// that a trust store holding only this file accepts it.
void makeCertificate(const std::string& cert_path, const std::string& key_path) {
  // When either allocation fails, every step is skipped and only the frees run; both free calls
  // accept null.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // Value 2 means X.509 v3, which the extensions need. Validity runs from an hour back to seven
    // days ahead.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    ok = addExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         addExtension(cert, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1") && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // The files are written only when signing succeeded; any failure ends in the throw after the
  // frees.
  ok = ok && writePEM(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert); }) &&
       writePEM(key_path, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("fake GitHub: could not make a certificate");
}

// The name of the operation defined in a GraphQL document: the word after
// "query" or "mutation" outside every brace (gh puts fragments first).
std::string operationName(std::string_view doc) {
  // Scans at brace depth zero, one whole word at a time. For "fragment F on X { a } query Foo($n:
  // Int) { b }", the words fragment, F, on and X are passed over, the braced block is skipped, and
  // "query" yields "Foo". An anonymous "query { … }", or a document with no keyword outside
  // braces, gives "".
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  int depth = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '{') ++depth;
    else if (c == '}') --depth;
    // The check on the previous character keeps a word from matching in its middle, as "myquery"
    // would otherwise match "query".
    if (depth != 0 || !isWord(c) || (i > 0 && isWord(doc[i - 1]))) continue;
    size_t end = i;
    while (end < doc.size() && isWord(doc[end])) ++end;
    const std::string_view word = doc.substr(i, end - i);
    if (word == "query" || word == "mutation" || word == "subscription") {
      size_t start = end;
      while (start < doc.size() && std::isspace(static_cast<unsigned char>(doc[start]))) ++start;
      size_t stop = start;
      while (stop < doc.size() && isWord(doc[stop])) ++stop;
      return std::string(doc.substr(start, stop - start));
    }
    // Jumps to the word's last character so the loop's ++i resumes just after it.
    i = end - 1;
  }
  return "";
}

// The same 404 body is used for every unscripted REST route.
Reply notFound() { return fakemodel::JSONReply(json{{"message", "Not Found"}}, 404); }

// Holds the scripted replies for one key and an optional handler that is consulted only when no
// replies were queued.
struct Route {
  std::deque<Reply> replies;
  GitHubHandler handler;
};

}  // namespace

struct FakeGitHub::Impl {
  std::string dir, cert, key;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  // Keyed by "METHOD path" for REST and by operation name for GraphQL.
  std::map<std::string, Route> rest, graphql;
  std::vector<GitHubRequest> requests;

  // The scripted reply of the route; none when it has no script.
  std::optional<Reply> answer(std::map<std::string, Route>& routes, const std::string& key, const GitHubRequest& req) {
    GitHubHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(key);
      if (it == routes.end()) return std::nullopt;
      Route& route = it->second;
      if (!route.replies.empty()) {
        Reply r = route.replies.front();
        if (route.replies.size() > 1) route.replies.pop_front();
        return r;
      }
      handler = route.handler;
    }
    if (!handler) return std::nullopt;
    return handler(req);
  }

  // Builds a GitHubRequest from the httplib request, records it, then answers, in that order.
  void serve(const httplib::Request& in, httplib::Response& out) {
    GitHubRequest req;
    req.http.method = in.method;
    req.http.path = in.path;
    // The query string is taken from the raw target; `path` holds no query, so routes never
    // include one.
    if (auto q = in.target.find('?'); q != std::string::npos) req.http.query = in.target.substr(q + 1);
    for (const auto& [k, v] : in.headers) {
      // httplib lists the peer and local address and port among the request headers; skipping them
      // leaves only what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.http.headers.emplace_back(k, v);
    }
    req.http.body = in.body;
    const bool is_graphql = in.path == "/api/graphql";
    if (is_graphql) {
      // A GraphQL body whose query has no named operation leaves operation empty, so it matches a
      // route scripted under "".
      json body = req.http.BodyJSON();
      if (body.is_object()) {
        if (body.contains("query") && body["query"].is_string())
          req.operation = operationName(body["query"].get<std::string>());
        if (body.contains("variables")) req.variables = body["variables"];
      }
    } else {
      std::string path = in.path;
      // "GET /api/v3/repos/o/r" becomes the key "GET /repos/o/r"; a bare "/api/v3" becomes "GET
      // /".
      if (path.starts_with("/api/v3")) path.erase(0, 7);
      if (path.empty()) path = "/";
      req.rest = in.method + " " + path;
    }
    {
      std::lock_guard lock(mu);
      // Requests are recorded before the token check, so calls rejected with 401 still show up in
      // Requests.
      requests.push_back(req);
    }
    Reply r;
    const std::string auth = req.http.Header("Authorization");
    // Either the "token" or the "Bearer" form of kToken is accepted.
    if (auth != "token " + std::string(kToken) && auth != "Bearer " + std::string(kToken)) {
      r = fakemodel::JSONReply(json{{"message", "Bad credentials"}}, 401);
    } else if (is_graphql) {
      r = answer(graphql, req.operation, req)
              .value_or(GraphQLError(Sprintf("fake GitHub: no reply scripted for operation %q", req.operation)));
    } else {
      r = answer(rest, req.rest, req).value_or(notFound());
    }
    out.status = r.status;
    for (const auto& [name, value] : r.headers) out.set_header(name, value);
    out.set_content(r.body, r.content_type.c_str());
  }
};

FakeGitHub::FakeGitHub() : impl_(std::make_unique<Impl>()) {
  impl_->dir = makeTempDir("tarnvik-github");
  impl_->cert = impl_->dir + "/cert.pem";
  impl_->key = impl_->dir + "/key.pem";
  makeCertificate(impl_->cert, impl_->key);
  impl_->https = std::make_unique<httplib::SSLServer>(impl_->cert.c_str(), impl_->key.c_str());
  // httplib's SSLServer reports a bad certificate or key through is_valid rather than by throwing.
  if (!impl_->https->is_valid()) throw std::runtime_error("fake GitHub: the TLS server did not start");
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->serve(in, out); };
  // The ".*" pattern routes every path of these five methods to serve; any other method gets
  // httplib's default response.
  impl_->https->Get(".*", handler);
  impl_->https->Post(".*", handler);
  impl_->https->Put(".*", handler);
  impl_->https->Patch(".*", handler);
  impl_->https->Delete(".*", handler);
  impl_->port = impl_->https->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake GitHub: no loopback port");
  // Spins until listen_after_bind has started, so requests sent right after construction are
  // served.
  impl_->thread = std::thread([this] { impl_->https->listen_after_bind(); });
  while (!impl_->https->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGitHub::~FakeGitHub() {
  // Stops the server before the certificate directory is removed.
  Stop();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

void FakeGitHub::Stop() {
  // The joinable check makes a second Stop skip the join.
  if (impl_->https) impl_->https->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeGitHub::port() const { return impl_->port; }
// The host with its port, as used for GH_HOST and the API URLs in ScriptRunLog.
std::string FakeGitHub::Host() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeGitHub::CertFile() const { return impl_->cert; }

std::map<std::string, std::string> FakeGitHub::Env(const std::string& home) const {
  // Points gh at the fake host. Because the host is not github.com, the token goes in the
  // enterprise variable and requests go to /api/v3 and /api/graphql, which serve expects.
  // SSL_CERT_FILE makes clients that honour it trust the self-signed certificate, and the rest
  // keep gh from prompting, paging, colouring or opening a browser.
  return {
      {"GH_HOST", Host()},
      {"GH_ENTERPRISE_TOKEN", std::string(kToken)},
      {"SSL_CERT_FILE", impl_->cert},
      {"GH_CONFIG_DIR", home + "/.config/gh"},
      {"GH_PROMPT_DISABLED", "1"},
      {"GH_NO_UPDATE_NOTIFIER", "1"},
      {"GH_PAGER", "cat"},
      {"NO_COLOR", "1"},
      {"GH_BROWSER", "false"},
  };
}

void FakeGitHub::Export(const std::string& home) const {
  // Overwrites any existing value in the whole process environment.
  for (const auto& [k, v] : Env(home)) ::setenv(k.c_str(), v.c_str(), 1);
}

void FakeGitHub::OnREST(std::string_view method, std::string_view path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  // Appends to the route's queue; see answer for how the last reply repeats.
  impl_->rest[std::string(method) + " " + std::string(path)].replies.push_back(std::move(reply));
}

void FakeGitHub::OnGraphQL(std::string_view operation, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->graphql[std::string(operation)].replies.push_back(std::move(reply));
}

void FakeGitHub::HandleREST(std::string_view method, std::string_view path, GitHubHandler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier handler. It only takes effect while the route has no queued replies.
  impl_->rest[std::string(method) + " " + std::string(path)].handler = std::move(handler);
}

void FakeGitHub::HandleGraphQL(std::string_view operation, GitHubHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->graphql[std::string(operation)].handler = std::move(handler);
}

// Expects {"rest": {"GET /path": [reply, …]}, "graphql": {"Operation": [reply, …]}}, with each
// reply read by ReplyFromJSON. It returns at the first error, and routes loaded before that stay
// scripted.
Result<void> FakeGitHub::LoadScript(const json& script) {
  if (!script.is_object()) return Fail("a GitHub script must be an object with \"rest\" and \"graphql\"");
  for (const auto& [section, routes] : script.items()) {
    if (section != "rest" && section != "graphql") return Failf("unknown script section %q", section);
    if (!routes.is_object()) return Failf("%s must map routes to lists of replies", section);
    for (const auto& [key, replies] : routes.items()) {
      if (!replies.is_array()) return Failf("replies for %s must be a list", key);
      std::string method, path;
      if (section == "rest") {
        // Splits at the first space, so "GET /repos/o/r" gives the method "GET" and the path
        // "/repos/o/r".
        const size_t space = key.find(' ');
        if (space == std::string::npos) return Failf("REST route %q needs a method and a path", key);
        method = key.substr(0, space);
        path = key.substr(space + 1);
      }
      for (const auto& spec : replies) {
        auto r = fakemodel::ReplyFromJSON(spec);
        if (!r) return Fail(Errorf("%s: %w", key, r.error()));
        if (section == "rest") OnREST(method, path, std::move(*r));
        else OnGraphQL(key, std::move(*r));
      }
    }
  }
  return Ok();
}

std::vector<GitHubRequest> FakeGitHub::Requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy taken under the lock, so it is a snapshot while the server keeps recording.
  return impl_->requests;
}

std::vector<GitHubRequest> FakeGitHub::RESTRequests(std::string_view method, std::string_view path) const {
  // The key must match the /api/v3-stripped form that serve records, without any query string.
  const std::string key = std::string(method) + " " + std::string(path);
  std::vector<GitHubRequest> out;
  for (auto& r : Requests())
    if (r.rest == key) out.push_back(std::move(r));
  return out;
}

std::vector<GitHubRequest> FakeGitHub::GraphQLRequests(std::string_view operation) const {
  std::vector<GitHubRequest> out;
  for (auto& r : Requests())
    if (r.rest.empty() && r.operation == operation) out.push_back(std::move(r));
  return out;
}

// Wraps the value as {"data": …}.
Reply GraphQLData(const json& data) { return fakemodel::JSONReply(json{{"data", data}}); }

// Produces {"errors": [{"message": …}]}, with "type" added only when one is given.
Reply GraphQLError(std::string_view message, std::string_view type) {
  json err = {{"message", message}};
  if (!type.empty()) err["type"] = type;
  return fakemodel::JSONReply(json{{"errors", json::array({err})}});
}

namespace {

// "owner/name" gives {"owner", "name"}; text without a slash gives the whole text as owner and an
// empty name.
std::pair<std::string, std::string> splitRepo(std::string_view repo) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return {std::string(repo), ""};
  return {std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1))};
}

}  // namespace

Reply RepositoryInfoReply(std::string_view repo) {
  const auto [owner, name] = splitRepo(repo);
  // The node id is "R_" plus the name, so "o/r" gives "R_r".
  return GraphQLData({{"repository",
                       {{"id", "R_" + name},
                        {"name", name},
                        {"owner", {{"login", owner}}},
                        {"hasIssuesEnabled", true},
                        {"description", ""},
                        {"hasWikiEnabled", false},
                        {"viewerPermission", "ADMIN"},
                        {"defaultBranchRef", {{"name", "main"}}},
                        {"parent", nullptr},
                        {"mergeCommitAllowed", true},
                        {"rebaseMergeAllowed", true},
                        {"squashMergeAllowed", true}}}});
}

Reply IssueReply(std::string_view repo, const IssueFixture& issue) {
  json labels = json::array(), assignees = json::array();
  for (const auto& l : issue.labels)
    labels.push_back({{"id", "L_" + l}, {"name", l}, {"description", ""}, {"color", "ededed"}});
  for (const auto& a : issue.assignees) assignees.push_back({{"id", "U_" + a}, {"login", a}, {"name", a}});
  // With no milestone the field is JSON null; otherwise its number is always 1.
  json milestone = nullptr;
  if (!issue.milestone.empty())
    milestone = {{"number", 1}, {"title", issue.milestone}, {"description", ""}, {"dueOn", nullptr}};
  // Without a fixture URL, one is built from repo and number, e.g. "o/r" and 7 give
  // ".../o/r/issues/7".
  const std::string url =
      issue.url.empty() ? Sprintf("https://github.com/%s/issues/%d", repo, issue.number) : issue.url;
  return GraphQLData({{"repository",
                       {{"hasIssuesEnabled", true},
                        {"issue",
                         {{"__typename", "Issue"},
                          {"id", Sprintf("I_%d", issue.number)},
                          {"number", issue.number},
                          {"title", issue.title},
                          {"body", issue.body},
                          {"state", issue.state},
                          {"labels", {{"nodes", labels}, {"totalCount", labels.size()}}},
                          {"author", {{"login", issue.author}, {"id", "U_" + issue.author}, {"name", issue.author}}},
                          {"url", url},
                          {"assignees", {{"nodes", assignees}, {"totalCount", assignees.size()}}},
                          {"milestone", milestone},
                          {"createdAt", issue.created_at},
                          {"updatedAt", issue.updated_at}}}}}});
}

Reply NoPullRequestForBranchReply() {
  return GraphQLData(
      {{"repository", {{"pullRequests", {{"nodes", json::array()}}}, {"defaultBranchRef", {{"name", "main"}}}}}});
}

Reply PullRequestCreateReply(std::string_view repo, int number) {
  return GraphQLData({{"createPullRequest",
                       {{"pullRequest",
                         {{"id", Sprintf("PR_%d", number)},
                          {"number", number},
                          {"url", Sprintf("https://github.com/%s/pull/%d", repo, number)}}}}}});
}

// Aliases are zero-padded indexes: {"bug", "docs"} gives l000 and l001, each with the id "L_" plus
// the label.
Reply LabelIDsReply(const std::vector<std::string>& labels) {
  json repository = json::object();
  for (size_t i = 0; i < labels.size(); ++i)
    repository[Sprintf("l%03d", i)] = {{"id", "L_" + labels[i]}, {"name", labels[i]}};
  return GraphQLData({{"repository", repository}});
}

Reply PullRequestCreateMetadataReply() { return GraphQLData({{"updatePullRequest", {{"clientMutationId", ""}}}}); }

Reply PullRequestByNumberReply(int number, std::string_view head_branch) {
  const json pr = {{"id", Sprintf("PR_%d", number)}, {"number", number}, {"headRefName", head_branch}};
  return GraphQLData({{"repository", {{"pullRequest", pr}}}});
}

Reply StatusChecksReply(const std::vector<CheckRunFixture>& checks) {
  json nodes = json::array();
  // An empty conclusion becomes JSON null, and every check belongs to a workflow named "CI".
  for (const auto& c : checks) {
    nodes.push_back({{"__typename", "CheckRun"},
                     {"name", c.name},
                     {"checkSuite", {{"workflowRun", {{"workflow", {{"name", "CI"}}}}}}},
                     {"status", c.status},
                     {"conclusion", c.conclusion.empty() ? json(nullptr) : json(c.conclusion)},
                     {"startedAt", "2026-01-02T03:04:05Z"},
                     // gh reads the zero time as "still running".
                     {"completedAt", c.status == "COMPLETED" ? "2026-01-02T03:05:35Z" : "0001-01-01T00:00:00Z"},
                     {"detailsUrl", c.details_url},
                     {"isRequired", false}});
  }
  // hasNextPage false tells a paginating client that this single page holds every check.
  json contexts = {{"nodes", nodes}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", ""}}}};
  json commit = {{"commit", {{"statusCheckRollup", {{"contexts", contexts}}}}}};
  // Every check goes under one commit node.
  return GraphQLData({{"node", {{"statusCheckRollup", {{"nodes", json::array({commit})}}}}}});
}

namespace {

// Bitwise CRC-32 over the reflected polynomial, as zip uses. `0u - (crc & 1u)` is all ones when
// the low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Little-endian: put16(0x1234) appends 0x34 then 0x12, and put32(0x12345678) appends 78 56 34 12.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

// Writes an uncompressed zip: each file's local header and data, then a central record per file
// pointing back at its header's offset, then the end record. Counts and name lengths are 16-bit
// and sizes and offsets 32-bit, and no larger format is written.
std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  for (const auto& [name, data] : files) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    const auto size = static_cast<uint32_t>(data.size());
    // Local header: version 1.0, no flags, stored, a fixed 1980 time stamp.
    put32(out, 0x04034b50);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Stored entries have equal compressed and uncompressed sizes.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 10);
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    // The offset of this file's local header, taken before it was written.
    put32(central, offset);
    central += name;
  }
  const uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count is written twice, once for this disk and once in total, followed by the
  // central directory's size and start offset.
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

// Scripts the REST routes a client follows for one failed Actions run: the run, workflow 1, its
// single job with one failing step, and the logs as a zip.
void ScriptRunLog(FakeGitHub& github, std::string_view repo, const RunLogFixture& run) {
  const std::string base = Sprintf("/repos/%s/actions", repo);
  // jobs_url and logs_url point at this fake host under /api/v3, so a client that follows them
  // reaches serve, which drops the prefix and matches the routes scripted here.
  const std::string api = Sprintf("https://%s/api/v3%s", github.Host(), base);
  const std::string started = "2026-01-02T03:04:05Z", done = "2026-01-02T03:05:35Z";
  github.OnREST("GET", Sprintf("%s/runs/%d", base, run.id),
                fakemodel::JSONReply({{"id", run.id},
                                      {"name", "CI"},
                                      {"status", "completed"},
                                      {"conclusion", "failure"},
                                      {"event", "pull_request"},
                                      {"head_branch", "main"},
                                      {"head_sha", "0000000000000000000000000000000000000000"},
                                      {"workflow_id", 1},
                                      {"run_attempt", 1},
                                      {"created_at", started},
                                      {"updated_at", done},
                                      {"run_started_at", started},
                                      {"jobs_url", Sprintf("%s/runs/%d/jobs", api, run.id)},
                                      {"logs_url", Sprintf("%s/runs/%d/logs", api, run.id)},
                                      {"html_url", Sprintf("https://github.com/%s/actions/runs/%d", repo, run.id)}}));
  github.OnREST(
      "GET", base + "/workflows/1",
      fakemodel::JSONReply({{"id", 1}, {"name", "CI"}, {"path", ".github/workflows/ci.yml"}, {"state", "active"}}));
  const json step = {{"name", run.step}, {"status", "completed"}, {"conclusion", "failure"}, {"number", 1}};
  github.OnREST("GET", Sprintf("%s/runs/%d/jobs", base, run.id),
                fakemodel::JSONReply({{"total_count", 1},
                                      {"jobs",
                                       {{{"id", 1},
                                         {"run_id", run.id},
                                         {"name", run.job},
                                         {"status", "completed"},
                                         {"conclusion", "failure"},
                                         {"started_at", started},
                                         {"completed_at", done},
                                         {"steps", {step}},
                                         {"url", Sprintf("%s/jobs/1", api)}}}}}));
  Reply zip;
  // The entry "<job>/1_<step>.txt" carries the number 1, the same number the step has in the jobs
  // reply.
  zip.body = ZipArchive({{Sprintf("%s/1_%s.txt", run.job, run.step), run.log}});
  zip.content_type = "application/zip";
  github.OnREST("GET", Sprintf("%s/runs/%d/logs", base, run.id), zip);
}

}  // namespace tarnvik::repotest
