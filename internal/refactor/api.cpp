/*
 * Finds HTTP route registrations in Go files whose paths suggest routing code, then for each route
 * asks the model for a test to append to the _test.go file beside the route file and, when the
 * route file has no func by the handler's name, for a handler appended to the route file.
 * detectAPIChanges walks workDir and parses each candidate with gosyntax; CoordinateChanges then
 * runs coordinateChange per route, which collects failures in the result instead of stopping.
 * Every write goes through answer::AskForFile, whose compose step builds the whole file that is
 * checked and written.
 */
#include "internal/refactor/api.hpp"

#include <algorithm>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {
namespace {

// Only the exact or all-caps form matches: "Get" and "GET" do, "get" does not.
bool isRouteName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Get", "Post", "Put", "Delete", "Patch", "Options", "Head"};
  for (std::string_view n : kNames)
    if (name == n || name == base::ToUpper(n)) return true;
  return false;
}

// A substring test over the whole path, directories included, so "api/users.go" and
// "internal/handlers/list.go" both qualify.
bool routeFilePath(std::string_view path) {
  return path.ends_with(".go") && base::ContainsAny(path, {"route", "handler", "controller", "api"});
}

constexpr std::string_view kTestSystem = "You are an API testing expert that generates comprehensive test functions.";
constexpr std::string_view kHandlerSystem =
    "You are an API handler expert that generates well-structured HTTP handlers.";

}  // namespace

APICoordinator NewAPICoordinator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  APICoordinator c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.workDir = std::move(workDir);
  return c;
}

// A parse failure fails the whole file; methods are upper-cased, so r.Get(...) and r.GET(...) both
// give "GET".
Result<std::vector<APIChange>> routesOf(std::string source, const std::string& path) {
  auto tree = gosyntax::Parse(std::move(source));
  if (!tree) return Fail(tree.error());
  std::vector<APIChange> out;
  for (gosyntax::RouteCall& call : gosyntax::RouteCalls(tree->Root())) {
    if (!isRouteName(call.name)) continue;
    out.push_back(APIChange{"detected", base::ToUpper(call.name), std::move(call.path), std::move(call.handler), path});
  }
  return out;
}

Result<std::vector<APIChange>> APICoordinator::analyzeAPIFile(const std::string& projectDir, const std::string& path) {
  auto source = tools::readProjectFile(projectDir, path);
  if (!source) return Fail(source.error());
  return routesOf(std::move(*source), path);
}

// Candidate paths are collected first and analysed after the walk; a file that cannot be read or
// parsed is skipped, so one bad file does not stop detection.
Result<std::vector<APIChange>> APICoordinator::detectAPIChanges() const {
  std::vector<std::string> paths;
  walkFiles(workDir, /*skipNamed=*/true, [&](const std::string& path) {
    if (routeFilePath(path) && tools::isProjectFile(workDir, path)) paths.push_back(path);
    return true;
  });
  std::vector<APIChange> out;
  for (const std::string& path : paths) {
    auto found = analyzeAPIFile(workDir, path);
    if (found) out.insert(out.end(), found->begin(), found->end());
  }
  return out;
}

std::string APICoordinator::wrapInPackage(const std::string& projectDir, const std::string& code,
                                          const std::string& routeFile) {
  auto source = tools::readProjectFile(projectDir, routeFile);
  if (!source) return code;
  auto name = gosyntax::PackageName(*source);
  if (!name) return code;
  // The test file gets the route file's package and an import block holding only "testing".
  return Sprintf("package %s\n\nimport (\n\t\"testing\"\n)\n\n%s", *name, code);
}

Result<std::string> APICoordinator::updateTestForChange(Context& ctx, const APIChange& c) const {
  // Drops the three characters of ".go": "routes/user.go" gives "routes/user_test.go".
  const std::string testFile = c.File.substr(0, c.File.size() - 3) + "_test.go";
  if (auto target = tools::projectTarget(workDir, testFile); !target) return Fail(target.error());
  auto read = tools::readProjectFile(workDir, testFile);
  // A missing test file is not an error, it starts empty; any other read failure stops before the
  // request.
  if (!read && !read.error().Is(ErrorCode::kNotFound)) return Fail(read.error());
  const std::string existing = read ? *read : std::string();
  answer::FileRequest req{
      .system = std::string(kTestSystem),
      .user = Sprintf("Generate or update test for this API endpoint:\n\n"
                      "Method: %s\nPath: %s\nHandler: %s\n\n"
                      "Existing tests:\n%s\n\n"
                      "Requirements:\n"
                      "1. Test the endpoint with a valid request\n"
                      "2. Test error cases (invalid input, authorization)\n"
                      "3. Validate the response structure\n"
                      "4. Use table-driven tests if appropriate\n"
                      "5. Include setup and teardown if needed\n\n"
                      "Return ONLY the test function code, no explanations.",
                      c.Method, c.Path, c.Handler, existing),
      .path = testFile,
      .extract = [](std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); },
      .kind = tools::FileKind::kGo,
      // The file as it will be after the append is what is checked.
      .compose =
          [&](const std::string& code) {
            // A new test file is the answer under the route file's package clause; an existing one
            // gets the answer after a blank line.
            return existing.empty() ? wrapInPackage(workDir, code, c.File) : existing + "\n\n" + code;
          },
      .write = {.keepDeclarations = true}};
  if (auto written = answer::AskForFile(ctx, *provider, model, workDir, req); !written) return Fail(written.error());
  return testFile;
}

Result<std::string> APICoordinator::ensureHandlerExists(Context& ctx, const APIChange& c) const {
  if (auto target = tools::projectTarget(workDir, c.File); !target) return Fail(target.error());
  auto content = tools::readProjectFile(workDir, c.File);
  if (!content) return Fail(content.error());
  // When the route file already holds "func " followed by the handler name, "" is returned and
  // nothing is asked or written.
  if (content->find("func " + c.Handler) != std::string::npos) return std::string();
  answer::FileRequest req{
      .system = std::string(kHandlerSystem),
      .user = Sprintf("Generate a handler function for this API endpoint:\n\n"
                      "Method: %s\nPath: %s\nHandler name: %s\n\n"
                      "Requirements:\n"
                      "1. Match the function signature (typically func(w http.ResponseWriter, r *http.Request))\n"
                      "2. Parse the request body or parameters as needed\n"
                      "3. Validate input\n"
                      "4. Return an appropriate HTTP response\n"
                      "5. Include error handling\n\n"
                      "Return ONLY the handler function code, no explanations.",
                      c.Method, c.Path, c.Handler),
      .path = c.File,
      .extract = [](std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); },
      .kind = tools::FileKind::kGo,
      .compose = [&](const std::string& code) { return *content + "\n\n" + code; },
      .write = {.keepDeclarations = true}};
  if (auto written = answer::AskForFile(ctx, *provider, model, workDir, req); !written) return Fail(written.error());
  return c.File;
}

// Both steps run even when the first fails; failures go into errors with the route named, so this
// never fails itself and returns only the paths actually written.
Result<std::vector<std::string>> APICoordinator::coordinateChange(Context& ctx, const APIChange& c,
                                                                  std::vector<Error>& errors) const {
  std::vector<std::string> written;
  auto test = updateTestForChange(ctx, c);
  if (!test) {
    errors.push_back(Errorf("failed to update test for %s %s: %w", c.Method, c.Path, test.error()));
  } else if (!test->empty()) {
    written.push_back(*test);
  }
  auto handler = ensureHandlerExists(ctx, c);
  if (!handler) {
    errors.push_back(Errorf("failed to add handler %s: %w", c.Handler, handler.error()));
  } else if (!handler->empty()) {
    written.push_back(*handler);
  }
  return written;
}

// Only detection failure fails the call. With no routes the result returns early, Valid still
// false.
Result<CoordinationResult> APICoordinator::CoordinateChanges(Context& ctx) {
  CoordinationResult result;
  auto changes = detectAPIChanges();
  if (!changes) return Fail(changes.error());
  result.Changes = std::move(*changes);
  if (result.Changes.empty()) return result;
  for (const APIChange& c : result.Changes) {
    auto written = coordinateChange(ctx, c, result.Errors);
    // A file written for several routes is one file changed.
    if (written)
      for (const std::string& file : *written) addOnce(result.UpdatedFiles, file);
  }
  // Valid holds only when no route produced an error.
  result.Valid = result.Errors.empty();
  return result;
}

}  // namespace tarnvik::refactor
