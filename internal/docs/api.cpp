/*
 * Builds API documentation for a project. Generate detects the language, then discoverEndpoints
 * walks the project and hands each Go file to the syntax-tree route finder and each TypeScript or
 * JavaScript file to a line scan. The endpoints become a numbered list for a model request, and
 * answer::FileFromReply writes the reply, cut by extractDoc and headed by ownfile, to the output
 * file. formatFor is the one table that ties a format name to its instruction, file name and
 * accepted openers.
 */
#include "internal/docs/api.hpp"

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/ownfile/ownfile.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::docs {
namespace {

// Expects a name already uppercased by the caller.
bool isRouteMethod(std::string_view upper) {
  return upper == "GET" || upper == "POST" || upper == "PUT" || upper == "DELETE" || upper == "PATCH";
}

struct Format {
  std::string_view name, instruction, file;
  std::span<const std::string_view> openers;
};

// Any name not in the table gets kOther: API.md with a plain Markdown instruction and no openers,
// so extractDoc only trims its answer.
const Format& formatFor(std::string_view name) {
  static const Format kFormats[] = {
      {"openapi", "Generate OpenAPI 3.0 specification in YAML format", "api-spec.yaml", extract::kOpenAPIOpeners},
      {"postman", "Generate Postman Collection v2.1 in JSON format", "api-collection.json", extract::kPostmanOpeners},
      {"markdown", "Generate Markdown documentation with clear sections", "API.md", extract::kMarkdownOpeners},
  };
  static const Format kOther{"", "Generate Markdown documentation", "API.md", {}};
  for (const Format& f : kFormats)
    if (f.name == name) return f;
  return kOther;
}

constexpr std::string_view kApiDocsSystem =
    "You are an API documentation expert that generates comprehensive, professional documentation.";

}  // namespace

APIDocGenerator NewAPIDocGenerator(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  APIDocGenerator g;
  g.provider = std::move(provider);
  g.model = std::move(model);
  g.workDir = std::move(workDir);
  return g;
}

// A parse failure comes back as the error; otherwise the tree overload does the work.
Result<std::vector<APIEndpoint>> goEndpoints(std::string source, const std::string& path) {
  auto tree = gosyntax::Parse(std::move(source));
  if (!tree) return Fail(tree.error());
  return goEndpoints(*tree, path);
}

std::vector<APIEndpoint> goEndpoints(const gosyntax::Tree& tree, const std::string& path) {
  std::vector<APIEndpoint> out;
  // Uppercasing first lets "patch" or "Put" match. Calls whose handler is not a plain identifier
  // are dropped.
  for (gosyntax::RouteCall& call : gosyntax::RouteCalls(tree.Root())) {
    // Any spelling of the method names; a handler written as h.List is none.
    std::string method = base::ToUpper(call.name);
    if (!isRouteMethod(method) || call.form != gosyntax::RouteCall::Handler::kIdentifier) continue;
    APIEndpoint e;
    e.Method = std::move(method);
    e.Path = std::move(call.path);
    e.Handler = std::move(call.handler);
    e.File = path;
    e.Line = call.line;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<APIEndpoint>> APIDocGenerator::parseGoFile(const std::string& projectDir, const std::string& path) {
  auto source = tools::readProjectFile(projectDir, path);
  if (!source) return Fail(source.error());
  return goEndpoints(std::move(*source), path);
}

Result<std::vector<APIEndpoint>> APIDocGenerator::parseTypeScriptFile(const std::string& projectDir,
                                                                      const std::string& path) {
  auto source = tools::readProjectFile(projectDir, path);
  if (!source) return Fail(source.error());
  // Scans the text line by line, with number counting from 1. A line matches a method when it
  // holds ".get(" or the decorator "@Get(". The path runs from the first double quote (or, when
  // the line has none, the first single quote) to the next quote of either kind. Only the first
  // method that matches and has a quoted path is kept, so each line gives at most one endpoint:
  // router.post('/x', h) gives POST /x.
  static constexpr std::string_view kMethods[] = {"get", "post", "put", "delete", "patch"};
  std::vector<APIEndpoint> out;
  std::string_view text = *source;
  int number = 0;
  size_t start = 0;
  // The <= also reads a last line that has no newline. A text ending in a newline gets one final
  // empty line, which matches nothing.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    ++number;
    for (std::string_view method : kMethods) {
      std::string decorator = "@" + std::string(method) + "(";
      // Uppercases the letter after "@", turning "@get(" into "@Get(".
      decorator[1] = static_cast<char>(decorator[1] - 'a' + 'A');
      if (line.find("." + std::string(method) + "(") == std::string_view::npos &&
          line.find(decorator) == std::string_view::npos)
        continue;
      size_t open = line.find('"');
      if (open == std::string_view::npos) open = line.find('\'');
      if (open == std::string_view::npos) continue;
      const size_t close = line.find_first_of("\"'", open + 1);
      if (close == std::string_view::npos) continue;
      APIEndpoint e;
      e.Method = base::ToUpper(method);
      e.Path = std::string(line.substr(open + 1, close - open - 1));
      e.File = path;
      e.Line = number;
      out.push_back(std::move(e));
      break;
    }
    // When no newline was found, nl is the text's size and start moves past it, ending the loop.
    start = nl + 1;
  }
  return out;
}

std::vector<APIEndpoint> APIDocGenerator::discoverEndpoints(std::string_view language) const {
  std::vector<APIEndpoint> out;
  // Any other language returns empty without walking the project.
  if (language != "go" && language != "typescript") return out;
  // An entry the walk cannot read ends it; what was found until then stays.
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& e) {
    const std::string& path = e.path;
    // Any path containing these directory names is skipped, nested ones included.
    if (path.find("vendor/") != std::string::npos || path.find("node_modules/") != std::string::npos) return true;
    // A link that leads out of the project is not sent to the model.
    if (!tools::isProjectFile(workDir, path)) return true;
    Result<std::vector<APIEndpoint>> found;
    if (language == "go") {
      if (!e.name.ends_with(".go") || e.name.ends_with("_test.go")) return true;
      found = parseGoFile(workDir, path);
    } else {
      if (!e.name.ends_with(".ts") && !e.name.ends_with(".js")) return true;
      found = parseTypeScriptFile(workDir, path);
    }
    // A file that fails to read or parse is simply left out and the walk goes on.
    if (found) out.insert(out.end(), found->begin(), found->end());
    return true;
  };
  (void)files::Walk(workDir, visit, {.links = files::Links::kFiles, .failFast = true});
  return out;
}

std::string APIDocGenerator::formatEndpointList(const std::vector<APIEndpoint>& endpoints) {
  std::string out;
  int i = 0;
  for (const APIEndpoint& e : endpoints) {
    // An endpoint gives, for example, "1. GET /users", "   Handler: listUsers", "   Location:
    // f.go:4" and a blank line; TypeScript endpoints have no Handler line.
    out += Sprintf("%d. %s %s\n", ++i, e.Method, e.Path);
    if (!e.Handler.empty()) out += Sprintf("   Handler: %s\n", e.Handler);
    out += Sprintf("   Location: %s:%d\n", e.File, e.Line);
    out += "\n";
  }
  return out;
}

std::string APIDocGenerator::getOutputFilename(std::string_view format) const {
  // For example, "openapi" gives workDir/api-spec.yaml and any unknown format gives
  // workDir/API.md.
  return workDir + "/" + std::string(formatFor(format).file);
}

std::string APIDocGenerator::extractDoc(std::string_view answer, std::string_view format) {
  const Format& f = formatFor(format);
  // With no openers the answer is only trimmed, so a fenced reply keeps its fence.
  if (f.openers.empty()) return std::string(base::TrimUnicodeSpace(answer));
  return extract::StripListedOpener(answer, f.openers);
}

Result<std::string> APIDocGenerator::generateDocumentation(Context& ctx, const std::vector<APIEndpoint>& endpoints,
                                                           std::string_view format) const {
  // Writes straight to the format's own file name; choosing a name beside the user's file happens
  // only in Generate.
  return writeDocumentation(ctx, endpoints, format, getOutputFilename(format));
}

Result<std::string> APIDocGenerator::writeDocumentation(Context& ctx, const std::vector<APIEndpoint>& endpoints,
                                                        std::string_view format, const std::string& path) const {
  answer::FileRequest req{.system = std::string(kApiDocsSystem),
                          .user = Sprintf("Generate API documentation for these endpoints:\n\n%s\n%s.\n\n"
                                          "Include:\n"
                                          "- Full endpoint details\n"
                                          "- Request/response examples\n"
                                          "- Authentication requirements (if detected)\n"
                                          "- Error responses\n\n"
                                          "Return ONLY the documentation, without explanations.",
                                          formatEndpointList(endpoints), formatFor(format).instruction),
                          .path = path,
                          .extract = [this, format](std::string_view answer) { return extractDoc(answer, format); },
                          // The header tells a later run the file is its own to replace.
                          .compose = [&path](const std::string& doc) { return ownfile::WithHeader(doc, path); }};
  // Only system and user go into the request; path, extract and compose are used when
  // FileFromReply writes the reply.
  auto resp = llm::Ask(ctx, *provider, model, req.system, req.user);
  if (!resp) return Fail(resp.error());
  auto written = answer::FileFromReply(*resp, workDir, req);
  // A cut-off reply is passed on unwrapped, so callers can still match it with Is; every other
  // write failure is wrapped.
  if (!written && written.error().Is(answer::CutOff())) return Fail(written.error());
  if (!written) return Failf("failed to write documentation: %w", written.error());
  return std::move(written->code);
}

Result<std::string> APIDocGenerator::Generate(Context& ctx, std::string_view format) {
  // With no endpoints, Generate fails before any path check, file choice or model request.
  const std::vector<APIEndpoint> endpoints = discoverEndpoints(langdetect::DetectLanguage(workDir));
  if (endpoints.empty()) return Failf("no API endpoints found");
  // Cleared first, so a failed run never reports the user's file from an earlier run.
  KeptFile.clear();
  std::string path = getOutputFilename(format);
  if (auto target = tools::projectTarget(workDir, path); !target)
    return Failf("failed to write documentation: %w", target.error());
  // A document of the user's by that name stays: this one goes beside it.
  auto own = ownfile::Choose(workDir, path, [&](int n) { return ownfile::Beside(path, "gen", n); });
  if (!own) return Failf("failed to write documentation: %w", own.error());
  if (own->n != 0) {
    if (auto target = tools::projectTarget(workDir, own->path); !target)
      return Failf("failed to write documentation: %w", target.error());
    path = std::move(own->path);
  }
  auto doc = writeDocumentation(ctx, endpoints, format, path);
  if (!doc) return Fail(doc.error());
  // Set only after the document was written, to the user's file that the output went beside.
  KeptFile = std::move(own->userFile);
  return path;
}

}  // namespace tarnvik::docs
