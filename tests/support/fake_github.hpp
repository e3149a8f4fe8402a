// Test ground for the commands that drive the real `gh`: a loopback HTTPS
// fake of the GitHub API with a certificate made for 127.0.0.1, and the
// environment that points gh at it as an enterprise host.
//
//   repotest::FakeGitHub github;
//   github.OnGraphQL("IssueByNumber", repotest::IssueReply({.number = 7, .title = "Crash"}));
//   github.OnREST("GET", "/repos/acme/widgets/pulls/3/comments", fakemodel::JSONReply(list));
//   run code under test with github.Env(home) in its environment
//   EXPECT_EQ(github.GraphQLRequests("IssueByNumber").size(), 1u);
//
// gh then sends REST calls to /api/v3/... and GraphQL to /api/graphql. The
// fake answers REST by method and path (below /api/v3, without the query)
// and GraphQL by the operation name of the query text ("query
// RepositoryInfo(...)"). A route's replies go out in order and its last one
// keeps answering. Unscripted: REST 404 {"message": "Not Found"}, GraphQL an
// "errors" answer naming the operation. Every request is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::repotest {

using fakemodel::Reply;

struct GitHubRequest {
  fakemodel::RecordedRequest http;
  // "GET /repos/acme/widgets" for REST, "" for GraphQL.
  std::string rest;
  // The GraphQL operation name, "" for REST.
  std::string operation;
  // The GraphQL variables; null for REST.
  nlohmann::json variables;
};

using GitHubHandler = std::function<Reply(const GitHubRequest&)>;

class FakeGitHub {
 public:
  // Makes a key and a self-signed certificate for 127.0.0.1 in a temporary
  // directory and listens on a free loopback port.
  FakeGitHub();
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  int port() const;
  // "127.0.0.1:<port>", the value of GH_HOST.
  std::string Host() const;
  // The certificate (PEM) gh must trust.
  std::string CertFile() const;
  // The token gh sends; checked on every request (401 without it).
  static constexpr std::string_view kToken = "test-token";

  // GH_HOST, GH_ENTERPRISE_TOKEN, SSL_CERT_FILE, GH_CONFIG_DIR (under home,
  // which should be the test's temporary HOME), GH_PROMPT_DISABLED=1 and the
  // switches that keep gh quiet and local (no update check, no pager, no
  // colour, no browser).
  std::map<std::string, std::string> Env(const std::string& home) const;
  // Sets Env(home) in this process's environment, for code run in-process.
  void Export(const std::string& home) const;

  void OnREST(std::string_view method, std::string_view path, Reply reply);
  void OnGraphQL(std::string_view operation, Reply reply);
  void HandleREST(std::string_view method, std::string_view path, GitHubHandler handler);
  void HandleGraphQL(std::string_view operation, GitHubHandler handler);
  // A script object: {"rest": {"GET /path": [reply, ...]}, "graphql":
  // {"Operation": [reply, ...]}}, replies in the fake model server's
  // script-file form ({"json": ...}, {"status": 422, "json": ...}).
  Result<void> LoadScript(const nlohmann::json& script);

  std::vector<GitHubRequest> Requests() const;
  std::vector<GitHubRequest> RESTRequests(std::string_view method, std::string_view path) const;
  std::vector<GitHubRequest> GraphQLRequests(std::string_view operation) const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GraphQL answers: {"data": data}; {"errors": [{"message": ...}]}.
Reply GraphQLData(const nlohmann::json& data);
Reply GraphQLError(std::string_view message, std::string_view type = "");

// The answer of RepositoryInfo (asked by most pr commands) for "owner/name",
// with default branch main.
Reply RepositoryInfoReply(std::string_view repo);

// An issue as `gh issue view --json` reads it (the IssueByNumber answer).
struct IssueFixture {
  int number = 1;
  std::string title = "An issue";
  std::string body{};
  std::string state = "OPEN";
  std::vector<std::string> labels{};
  std::string author = "octocat";
  std::vector<std::string> assignees{};
  std::string milestone{};  // "" for none
  std::string url{};        // "" for https://github.com/<repo>/issues/<number>
  std::string created_at = "2026-01-02T03:04:05Z";
  std::string updated_at = "2026-01-03T03:04:05Z";
};
Reply IssueReply(std::string_view repo, const IssueFixture& issue);

// What `gh pr create` asks besides RepositoryInfo: PullRequestForBranch (no
// open pull request for the branch yet) and PullRequestCreate (the new one,
// at https://github.com/<repo>/pull/<number>).
Reply NoPullRequestForBranchReply();
Reply PullRequestCreateReply(std::string_view repo, int number);

// What `gh pr create --label ...` asks besides: RepositoryResolveMetadataIDs
// (the labels' ids, "L_<name>", in the order given) and
// PullRequestCreateMetadata (labels set on the new pull request).
Reply LabelIDsReply(const std::vector<std::string>& labels);
Reply PullRequestCreateMetadataReply();

// What `gh pr checks N` asks: PullRequestByNumber, then
// PullRequestStatusChecks with one check run per entry.
Reply PullRequestByNumberReply(int number, std::string_view head_branch);
struct CheckRunFixture {
  std::string name;
  std::string status = "COMPLETED";    // QUEUED, IN_PROGRESS, COMPLETED
  std::string conclusion = "SUCCESS";  // SUCCESS, FAILURE, ... ("" while running)
  std::string details_url{};
};
Reply StatusChecksReply(const std::vector<CheckRunFixture>& checks);

// A finished workflow run with one job of one step, as `gh run view ID
// --log` reads it: the run, its workflow, its jobs and the log archive (a
// zip holding "<job>/1_<step>.txt"). Its check links to
// https://github.com/<repo>/actions/runs/<id>/job/1.
struct RunLogFixture {
  int64_t id = 99;
  std::string job = "lint";
  std::string step = "Run lint";
  std::string log{};
};
void ScriptRunLog(FakeGitHub& github, std::string_view repo, const RunLogFixture& run);
// A zip archive (stored, no compression) of the named files, in order.
std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace tarnvik::repotest
