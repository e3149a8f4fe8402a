#include "internal/modes/plan.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "internal/agents/editor.hpp"
#include "internal/agents/query.hpp"
#include "internal/agents/research.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/base/unicode.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/output/output.hpp"

namespace tarnvik::modes {
namespace {

constexpr size_t kSlugLength = 50;

// What distinguishes the two modes; the steps around them are shared.
struct ModeText {
  std::string_view promptLines;
  std::string_view emptyError;
  std::string_view visitPrompt;  // address, text
  std::string_view dirName;
};

constexpr ModeText kPlanText{
    "Plan mode - Create detailed implementation plan\n\nWhat task would you like to plan?\n",
    "no task provided",
    "Visit %s and summarize key implementation details for: %s",
    "plans",
};

constexpr ModeText kResearchText{
    "Research mode - Analyze codebase and external docs\n\nWhat would you like to research?\n",
    "no research question provided",
    "Visit %s and summarize the key implementation details for: %s",
    "research",
};

constexpr std::string_view kPlanOverviewPrompt =
    "Brief codebase overview for: %s\n"
    "\n"
    "1. List the root directory with the list_files tool on \".\"\n"
    "2. Identify the main language/framework\n"
    "3. Suggest 2-3 key directories for implementation\n"
    "\n"
    "Keep response under 150 words.";

constexpr std::string_view kResearchOverviewPrompt =
    "Brief codebase overview:\n"
    "\n"
    "1. List the root directory with the list_files tool on \".\"\n"
    "2. Identify the main language/framework\n"
    "3. Suggest 2-3 key directories for: %s\n"
    "\n"
    "Keep response under 150 words.";

constexpr std::string_view kPlanPrompt = R"(Create a detailed implementation plan for this task: %s

## Codebase Analysis
%s%s

Create a structured plan with:

# [Task Name] Implementation Plan

## Overview
[Brief description of what we're implementing and why]

## Current State Analysis
[What exists now, what's missing, key constraints discovered]

## Desired End State
[Specification of the desired end state and how to verify it]

### Key Discoveries:
- [Important finding with file:line reference]
- [Pattern to follow]
- [Constraint to work within]

## What We're NOT Doing
[Explicitly list out-of-scope items to prevent scope creep]

## Implementation Approach
[High-level strategy and reasoning]

## Phase 1: [Descriptive Name]

### Overview
[What this phase accomplishes]

### Changes Required:

#### 1. [Component/File Group]
**File**: `path/to/file.ext`
**Changes**: [Summary of changes]

### Success Criteria:

#### Automated Verification:
- [ ] Tests pass: `make test`
- [ ] Linting passes: `make lint`
- [ ] Build succeeds: `make build`

#### Manual Verification:
- [ ] Feature works as expected
- [ ] No regressions in related features

**Implementation Note**: After completing this phase and all automated verification passes, pause for manual confirmation before proceeding to the next phase.

---

## Phase 2: [Descriptive Name]
[Repeat the same structure for each major step...]

## Testing Strategy
[Unit tests, integration tests and manual testing steps]

## References
[Related files, documentation and similar implementations]
)";

Result<std::string> readText(const std::vector<std::string>& args, const ModeText& mode, const ModeIO& io) {
  std::string text = base::Join(args, " ");
  if (text.empty()) {
    writeText(io.err, std::string(mode.promptLines) + "> ");
    text = std::string(base::TrimUnicodeSpace(readOneLine(io.in)));
  }
  if (text.empty()) return Fail(std::string(mode.emptyError));
  return text;
}

struct Backend {
  std::string name;
  config::BackendConfig config;
};

Backend defaultBackend() {
  // A missing or broken setup leaves the empty one, as the other modes have it.
  auto loaded = config::LoadSetup();
  Backend b{loaded.setup.defaults.backend, {}};
  if (auto it = loaded.setup.backend.find(b.name); it != loaded.setup.backend.end()) b.config = it->second;
  return b;
}

// One documentation section per address that the research agent could
// summarise; a failed request leaves its address out without a word.
template <typename Section>
std::string fetchDocumentation(const Backend& b, std::string_view text, const ModeText& mode, const ModeIO& io,
                               Section section) {
  const auto urls = extractURLs(text);
  if (urls.empty()) return {};
  writeText(io.err, "⠋ Fetching external documentation...\n");
  agents::ResearchAgent agent =
      agents::NewResearch(llm::NewOrchestrator(b.config.base_url, b.name, llm::NewPrimaryProvider(b.name, b.config),
                                               b.config.default_model, agents::ProjectToolExecutor()));
  std::string docs;
  for (const auto& url : urls) {
    auto answer = agent.Execute(Context::Background(), {llm::UserMessage(Sprintf(mode.visitPrompt, url, text))});
    if (answer) docs += section(url, *answer);
  }
  return docs;
}

Result<std::string> overview(const Backend& b, const std::shared_ptr<llm::Provider>& provider, const std::string& cwd,
                             const std::string& prompt, const ModeIO& io) {
  writeText(io.err, "⠋ Analyzing codebase...\n");
  const agents::QueryAgent agent = agents::NewQuery(provider, cwd, b.config.GetModelForAgentWithProfile("query", ""));
  auto answer = agent.Execute(Context::Background(), {llm::UserMessage(prompt)});
  if (!answer) return Failf("codebase analysis failed: %w", answer.error());
  return *answer;
}

// Saves the document and shows it (between separators on a terminal, raw
// elsewhere). The file comes first, so a failure while rendering cannot
// lose what the model produced; a file that cannot be written is a
// warning, never a failure, since the user has the document on the screen.
// Each document keeps a file of its own: name.md, else name-2.md, ...,
// taken by the write itself, so a second run on the same day (or at once)
// never replaces the first's. The result is the path written.
std::optional<std::string> showAndSave(const std::string& document, const std::string& dir, const std::string& name,
                                       const ModeIO& io, std::string_view warning) {
  (void)files::MkdirAll(dir, files::kDirMode);
  auto written = files::WriteNew(
      dir, [&](int n) { return n == 1 ? name + ".md" : Sprintf("%s-%d.md", name, n); }, document, files::kFileMode);
  const int fd = base::FileDescriptor(io.out);
  if (fd >= 0 && ::isatty(fd) == 1) {
    // The renderer's styling is meant for the terminal, and it shows the
    // document's own control characters itself.
    const auto rendered = output::RenderMarkdown(document);
    const std::string sep = output::Separator();
    base::WriteRaw(io.out, sep + "\n" + rendered.text + sep + "\n");
    std::fflush(io.out);
  } else {
    writeText(io.out, base::Printable(document) + "\n");
  }
  if (!written) {
    writeText(io.err, Sprintf(warning, files::Join(dir, name + ".md"), written.error()));
    return std::nullopt;
  }
  return *written;
}

}  // namespace

std::vector<std::string> extractURLs(std::string_view text) {
  static const RE2 kURL(R"((https?://\S+))");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string url;
  while (RE2::FindAndConsume(&input, kURL, &url)) out.push_back(url);
  return out;
}

namespace {

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool addressEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '?' || c == '#'; }

// The text with every address ("scheme://[user[:password]@]host[:port]...")
// reduced to its host: what a task names is the site, and its user
// information, path and query (a token, a password) have no place in a
// file name that is printed and kept.
std::string addressesAsHosts(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", done)) {
    size_t start = sep;
    while (start > done && schemeChar(text[start - 1])) --start;
    if (start == sep) {
      out.append(text.substr(done, sep + 3 - done));
      done = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !addressEnd(text[end])) ++end;
    std::string_view host = text.substr(sep + 3, end - sep - 3);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    // The rest of the address (path, query, fragment) goes too.
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    out.append(text.substr(done, start - done));
    out.append(host);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string sanitizeFilename(std::string_view raw) {
  const std::string text = addressesAsHosts(raw);
  std::string out;
  for (const char c : text) {
    if (out.size() == kSlugLength) break;
    if (c == ' ') out += '-';
    else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<void> RunPlan(const std::vector<std::string>& args, const ModeIO& io) {
  auto task = readText(args, kPlanText, io);
  if (!task) return Fail(task.error());
  const Backend b = defaultBackend();
  const std::string cwd = files::CurrentDir();

  const std::string docs = fetchDocumentation(b, *task, kPlanText, io, [](const std::string&, const std::string& a) {
    return Sprintf("\n\n## External Documentation\n\n%s", a);
  });
  auto provider = llm::NewPrimaryProvider(b.name, b.config);
  auto analysis = overview(b, provider, cwd, Sprintf(kPlanOverviewPrompt, *task), io);
  if (!analysis) return Fail(analysis.error());

  writeText(io.err, "⠋ Creating implementation plan...\n");
  // A plan is written, not carried out: the agent reads the project only.
  agents::EditorAgent editor = agents::NewEditor(provider, cwd, b.config.GetModelForAgentWithProfile("editor", ""));
  editor.readOnly = true;
  auto plan = editor.Execute(Context::Background(), {llm::UserMessage(Sprintf(kPlanPrompt, *task, *analysis, docs))});
  if (!plan) return Failf("plan generation failed: %w", plan.error());

  const auto now = std::chrono::system_clock::now();
  const std::string dir = files::UserPathOrLocal(kPlanText.dirName);
  const std::string name = base::LocalDate(now) + "_" + sanitizeFilename(*task);
  if (auto path = showAndSave(plan->Text, dir, name, io, "\nWarning: Could not save plan to %s: %v\n")) {
    writeText(io.err, Sprintf("\n✓ Plan saved to: %s\n", *path) +
                          Sprintf("\nTo implement this plan, run:\n  tarnvik implement %s\n", *path));
  }
  return Ok();
}

Result<void> RunResearch(const std::vector<std::string>& args, const ModeIO& io) {
  auto question = readText(args, kResearchText, io);
  if (!question) return Fail(question.error());
  const Backend b = defaultBackend();
  const std::string cwd = files::CurrentDir();

  const std::string docs =
      fetchDocumentation(b, *question, kResearchText, io, [](const std::string& url, const std::string& a) {
        return Sprintf("\n\n## Documentation from %s\n\n%s", url, a);
      });
  auto provider = llm::NewPrimaryProvider(b.name, b.config);
  auto analysis = overview(b, provider, cwd, Sprintf(kResearchOverviewPrompt, *question), io);
  if (!analysis) return Fail(analysis.error());

  const auto now = std::chrono::system_clock::now();
  const std::string note = Sprintf("# Research: %s\n\n## Summary\n\n%s\n\n%s\n\n## Generated\n%s", *question, *analysis,
                                   docs, base::FormatLocal(now, "%Y-%m-%d %H:%M:%S"));
  const std::string dir = files::UserPathOrLocal(kResearchText.dirName);
  const std::string name = base::FormatLocal(now, "%Y-%m-%d_%H-%M-%S") + "_" + sanitizeFilename(*question);
  if (auto path = showAndSave(note, dir, name, io, "\nWarning: Could not save research to %s: %v\n")) {
    writeText(io.err, Sprintf("\n✓ Research saved to: %s\n", *path));
  }
  return Ok();
}

}  // namespace tarnvik::modes
