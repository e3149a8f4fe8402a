#include "internal/refactor/gocode.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::refactor {

void walkFiles(const std::string& dir, bool skipNamed, const std::function<bool(const std::string& path)>& visit) {
  files::WalkVisitor walk;
  walk.enter = [&](const files::WalkEntry& e) {
    return e.depth == 0 || !skipNamed || (e.name != ".git" && e.name != "vendor" && e.name != "node_modules");
  };
  walk.file = [&](const files::WalkEntry& e) { return visit(e.path); };
  (void)files::Walk(dir, walk, {.links = files::Links::kFiles});
}

std::string formatSignature(const gosyntax::Node& decl) {
  const auto print = gosyntax::TypeString;
  std::vector<std::string> params;
  for (const gosyntax::Node& p : decl.ChildByField("parameters").NamedChildren()) {
    std::string type;
    if (p.Kind() == "variadic_parameter_declaration") {
      type = "..." + print(p.ChildByField("type"));
    } else if (p.Kind() == "parameter_declaration") {
      type = print(p.ChildByField("type"));
    } else {
      continue;
    }
    const auto names = p.ChildrenByField("name");
    if (names.empty()) params.push_back(type);
    for (const gosyntax::Node& n : names) params.push_back(std::string(n.Text()) + " " + type);
  }
  std::vector<std::string> results;
  const gosyntax::Node result = decl.ChildByField("result");
  if (result.Kind() == "parameter_list") {
    for (const gosyntax::Node& r : result.NamedChildren()) {
      if (r.Kind() == "parameter_declaration") results.push_back(print(r.ChildByField("type")));
      if (r.Kind() == "variadic_parameter_declaration") results.push_back("..." + print(r.ChildByField("type")));
    }
  } else if (!result.IsNull()) {
    results.push_back(print(result));
  }
  std::string out = "func " + std::string(decl.ChildByField("name").Text()) + "(";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + params[i];
  out += ")";
  if (results.size() == 1) {
    out += " " + results[0];
  } else if (results.size() > 1) {
    out += " (";
    for (size_t i = 0; i < results.size(); ++i) out += (i ? ", " : "") + results[i];
    out += ")";
  }
  return out;
}

std::string formatTypeSpec(const gosyntax::Node& spec) {
  return "type " + std::string(spec.ChildByField("name").Text()) + " " +
         gosyntax::TypeString(spec.ChildByField("type"));
}

bool exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

Result<std::vector<UsageMatch>> searchUsages(const std::string& projectDir, std::string_view symbol) {
  proc::Command cmd;
  cmd.args = {"grep", "-rnwF", "--include=*.go", "-e", std::string(symbol), projectDir};
  cmd.dir = projectDir;
  proc::Outcome done = proc::Run(cmd);
  std::vector<UsageMatch> out;
  for (std::string_view line : base::SplitLines(done.stdout_text)) {
    if (line.empty()) continue;
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    UsageMatch m;
    m.File = std::string(line.substr(0, first));
    const std::string_view number = line.substr(first + 1, second - first - 1);
    int n = 0;
    bool digits = !number.empty();
    for (char c : number) {
      if (c < '0' || c > '9' || n > 100000000) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    m.Line = digits ? n : 0;
    m.Text = std::string(base::TrimSpace(line.substr(second + 1)));
    out.push_back(std::move(m));
  }
  if (done.ok() || done.exit_code == 1) return out;
  if (done.exit_code > 1 && !out.empty()) return out;
  return Fail(done.error);
}

std::string extractCode(std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); }

Result<void> rewriteFile(Context& ctx, llm::Provider& provider, const std::string& model, const std::string& projectDir,
                         const std::string& path, std::string_view systemPrompt,
                         const std::function<std::string(const std::string& content)>& userPrompt,
                         std::vector<std::string> mayChange, std::vector<std::string> usersOf) {
  // Read through the writer's own check, so a file that leads outside the
  // project is neither sent to the model nor written.
  if (auto target = tools::projectTarget(projectDir, path); !target) return Fail(target.error());
  auto content = tools::readProjectFile(projectDir, path);
  if (!content) return Fail(content.error());
  answer::FileRequest req{
      .system = std::string(systemPrompt),
      .user = userPrompt(*content),
      .path = path,
      .extract = extractCode,
      .write = {.keepDeclarations = true, .mayChange = std::move(mayChange), .mayChangeUsersOf = std::move(usersOf)}};
  if (auto written = answer::AskForFile(ctx, provider, model, projectDir, req); !written) return Fail(written.error());
  return Ok();
}

std::vector<std::pair<std::string, std::vector<size_t>>> groupByFile(const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = at.try_emplace(files[i], out.size());
    if (fresh) out.emplace_back(files[i], std::vector<size_t>{});
    out[it->second].second.push_back(i);
  }
  return out;
}

void announceRequests(const std::function<void(std::string_view)>& progress, const std::string& projectDir,
                      const std::vector<std::string>& paths) {
  if (!progress || paths.size() <= kAnnouncedRequests) return;
  uint64_t bytes = 0;
  for (const std::string& p : paths) {
    std::error_code ec;
    const std::filesystem::path full =
        p.starts_with('/') ? std::filesystem::path(p) : std::filesystem::path(projectDir) / p;
    const auto size = std::filesystem::file_size(full, ec);
    if (!ec) bytes += size;
  }
  progress(Sprintf("📤 Sending %d request(s) to the model, about %d bytes of code...", paths.size(), bytes));
}

void addOnce(std::vector<std::string>& list, const std::string& file) {
  if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
}

}  // namespace tarnvik::refactor
