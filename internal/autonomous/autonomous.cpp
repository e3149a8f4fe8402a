/*
 * Decides how to carry out a user's task and then carries it out. Analyze classifies the intent,
 * takes a verb and file names from the text, scores complexity with an embedded model and, at a
 * score of 6 or more, has the language model split the task into movements parsed from its JSON
 * answer. Execute either hands the whole task to the conductor or, for a complex task that is not
 * a read-only query, builds a Symphony, drops display steps that follow a retrieval, runs the
 * movements in order and saves a JSON checkpoint after each one. The text heuristics are all
 * lowercase substring or prefix tests against the fixed word lists below.
 */
#include "internal/autonomous/autonomous.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/autonomous/autonomous_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::autonomous {
namespace {

using json = nlohmann::json;

// Progress goes out at once, a user watches it while the model works; it
// carries model-written text (movement names, replies, issues).
void say(std::ostream& out, std::string_view text) { out << base::Printable(text) << std::flush; }

// extractVerb returns the first entry in this order found anywhere in the task, so "explain and
// create" gives "create", because "create" is listed first.
constexpr std::string_view kVerbs[] = {"create",   "add",        "remove",  "delete", "update", "modify",
                                       "refactor", "reorganize", "unify",   "split",  "merge",  "read",
                                       "list",     "show",       "explain", "analyze"};

// One goal containing any of these phrases makes the whole movement list count as modifying.
constexpr std::string_view kModifyingPhrases[] = {
    "modify the",  "modify file", "write to",    "write the",   "write file", "create a",     "create the",
    "create new",  "create file", "update the",  "update file", "delete the", "delete file",  "change the",
    "change file", "edit the",    "edit file",   "add to",      "add the",    "add new",      "add file",
    "remove from", "remove the",  "remove file", "refactor",    "implement",  "fix the code", "fix bug"};

// Tested as prefixes of the trimmed, lowercased task; the phrases below may appear anywhere in it.
constexpr std::string_view kQuestionOpenings[] = {"what",  "show",     "list",  "display", "tell",
                                                  "which", "how many", "where", "when",    "who"};

constexpr std::string_view kQuestionPhrases[] = {"git status",   "git log", "git diff", "git branch",
                                                 "what changes", "show me", "list all"};

// Extensions are tried in this order, so "json" must come before "js": for "a.json" the name is
// "a.json" rather than "a.js".
constexpr std::string_view kExtensions[] = {"json", "yaml", "yml", "md", "go", "js", "ts", "py", "txt", "html", "css"};

// '.' and '/' belong to a name, so a path such as "internal/x.go" is one run.
bool fileNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/';
}

// JSON decoding of the model's movements, forgiving as to the letter case of
// keys; a value of the wrong type is an error, as it would be for any decoder
// bound to these fields.
Result<void> textField(const json& v, std::string_view key, std::string& out) {
  // A null value leaves the field as it was; only a non-null value of another type is an error.
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(base::FieldTypeError(key, "string", v));
  out = v.get<std::string>();
  return Ok();
}

Result<void> listField(const json& v, std::string_view key, std::optional<std::vector<std::string>>& out) {
  // Null gives an empty optional, kept apart from an empty array, which becomes an empty vector;
  // listJSON writes the two back as null and [] respectively.
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (!v.is_array()) return Fail(base::FieldTypeError(key, "list of strings", v));
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return Fail(base::FieldTypeError(key, "list of strings", item));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

Result<Movement> movementFromJSON(const json& j) {
  Movement m;
  // A null entry gives a default Movement; unknown keys are skipped.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(base::TypeError("an object for each movement", j));
  for (const auto& [key, value] : j.items()) {
    // Keys that differ only in case fill the same field; nlohmann objects iterate in sorted key
    // order, so "name" is applied after "Name" and wins.
    const std::string k = base::ToLower(key);
    Result<void> r = Ok();
    if (k == "id") r = textField(value, "id", m.ID);
    else if (k == "name") r = textField(value, "name", m.Name);
    else if (k == "description") r = textField(value, "description", m.Description);
    else if (k == "goal") r = textField(value, "goal", m.Goal);
    else if (k == "dependencies") r = listField(value, "dependencies", m.Dependencies);
    else if (k == "required_files") r = listField(value, "required_files", m.RequiredFiles);
    else if (k == "output_files") r = listField(value, "output_files", m.OutputFiles);
    else if (k == "success_criteria") r = listField(value, "success_criteria", m.SuccessCriteria);
    else if (k == "status") r = textField(value, "status", m.Status);
    // The first field of the wrong type ends the decoding of this movement.
    if (!r) return Fail(r.error());
  }
  return m;
}

base::ordered_json listJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  base::ordered_json a = base::ordered_json::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

// 3 gives "simple", 5 and 6 give "medium", 7 and 8 give "complex".
std::string complexityName(int complexity) {
  if (complexity < 5) return "simple";
  if (complexity <= 6) return "medium";
  return "complex";
}

}  // namespace

// ordered_json keeps the keys in this order in the checkpoint file.
base::ordered_json MovementToJSON(const Movement& m) {
  base::ordered_json j;
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["description"] = m.Description;
  j["goal"] = m.Goal;
  j["dependencies"] = listJSON(m.Dependencies);
  j["required_files"] = listJSON(m.RequiredFiles);
  j["output_files"] = listJSON(m.OutputFiles);
  j["success_criteria"] = listJSON(m.SuccessCriteria);
  j["status"] = m.Status;
  return j;
}

base::ordered_json SymphonyToJSON(const Symphony& s) {
  base::ordered_json j;
  j["id"] = s.ID;
  j["task"] = s.Task;
  base::ordered_json movements = base::ordered_json::array();
  for (const auto& m : s.Movements) movements.push_back(MovementToJSON(m));
  j["movements"] = std::move(movements);
  j["current_movement"] = s.CurrentMovement;
  j["status"] = s.Status;
  j["start_time"] = base::FormatRFC3339Nano(s.StartTime);
  // completed_at is written only once the symphony has finished; times use RFC 3339 with
  // nanoseconds.
  if (s.CompletedAt) j["completed_at"] = base::FormatRFC3339Nano(*s.CompletedAt);
  return j;
}

std::string extractVerb(std::string_view task) {
  const std::string text = base::ToLower(task);
  for (std::string_view verb : kVerbs)
    if (text.contains(verb)) return std::string(verb);
  return "unknown";
}

std::vector<std::string> extractFileMentions(std::string_view task) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < task.size()) {
    if (!fileNameChar(task[i])) {
      ++i;
      continue;
    }
    // The pattern's greedy run gives back characters until a dot and a
    // listed extension end the match; extensions are tried in list order.
    size_t end = i;
    while (end < task.size() && fileNameChar(task[end])) ++end;
    // Dots are searched from the right of the run, and a dot must have at least one character
    // before it; an extension needs only to begin right after the dot. For "config.yaml.bak",
    // ".bak" matches nothing, then ".yaml" gives "config.yaml" and scanning resumes at ".bak",
    // whose leading dot cannot start a name.
    bool matched = false;
    for (size_t dot = end; dot-- > i + 1 && !matched;) {
      if (task[dot] != '.') continue;
      for (std::string_view ext : kExtensions) {
        if (task.substr(dot + 1, ext.size()) == ext) {
          std::string name(task.substr(i, dot + 1 + ext.size() - i));
          // Each name is kept once, in order of first mention.
          if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
          i = dot + 1 + ext.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) ++i;
  }
  return out;
}

std::string generateID() {
  unsigned char b[8];
  // On failure the clock's tick count fills the eight bytes, lowest byte first; either way the
  // result is sixteen hex digits, used as the checkpoint file name.
  if (RAND_bytes(b, sizeof b) != 1) {
    auto t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> (i * 8));
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool isReadOnlyMovements(const std::vector<Movement>& movements) {
  for (const auto& m : movements) {
    const std::string goal = base::ToLower(m.Goal);
    for (std::string_view phrase : kModifyingPhrases)
      if (goal.contains(phrase)) return false;
  }
  // An empty list counts as read-only.
  return true;
}

bool isObviousQuery(std::string_view task) {
  const std::string text = base::ToLower(base::TrimSpace(task));
  for (std::string_view opening : kQuestionOpenings)
    if (text.starts_with(opening)) return true;
  for (std::string_view phrase : kQuestionPhrases)
    if (text.contains(phrase)) return true;
  return false;
}

// Compares each goal with the last movement kept, not the last one seen, so in [Retrieve log, Show
// log, Display summary] both display steps are dropped. A list of fewer than two movements comes
// back unchanged.
std::vector<Movement> collapseDisplayMovements(const std::vector<Movement>& movements) {
  if (movements.size() < 2) return movements;
  std::vector<Movement> kept{movements.front()};
  for (size_t i = 1; i < movements.size(); ++i) {
    const std::string goal = base::ToLower(movements[i].Goal);
    const std::string last = base::ToLower(kept.back().Goal);
    const bool display = goal.contains("display") || goal.contains("show");
    const bool retrieval = last.contains("run") || last.contains("execute") || last.contains("retrieve");
    if (display && retrieval) continue;
    kept.push_back(movements[i]);
  }
  return kept;
}

std::string decompositionPrompt(std::string_view task, std::string_view intent, std::string_view verb) {
  // The task, intent and verb fill the three %s slots in that order.
  return Sprintf(R"(Decompose this complex task into 2-5 independent movements (phases).

Task: %s
Intent: %s
Verb: %s

Rules:
1. Each movement must be independently executable
2. Movements must have clear dependencies (ids of earlier movements)
3. Each movement has 1-3 success criteria
4. Movements run sequentially, not in parallel
5. Be specific about which files to read or create
6. Do NOT create intermediate or temporary files; create only files that belong to the final goal
7. For query or research intents, movements retrieve and display information and create no files: use goals such as "Retrieve", "Display", "Show", "Analyze", never "Create", "Write" or "Generate file"

Example for the task "review the blog posts in the open pull requests and publish the approved ones":
[
  {
    "id": "movement-1",
    "name": "Collect open blog pull requests",
    "description": "Find the open pull requests that add blog posts",
    "goal": "Retrieve the open pull requests with gh pr list and read the blog post files they add",
    "dependencies": [],
    "required_files": [],
    "output_files": [],
    "success_criteria": ["Every open pull request adding a blog post is listed"]
  },
  {
    "id": "movement-2",
    "name": "Publish approved posts",
    "description": "Merge the pull requests whose posts pass the review",
    "goal": "Review each collected blog post and merge the approved pull requests with gh pr merge",
    "dependencies": ["movement-1"],
    "required_files": ["posts/"],
    "output_files": [],
    "success_criteria": ["Approved pull requests are merged", "Rejected ones stay open with a comment"]
  }
]

Return ONLY valid JSON array of movements, no explanation.)",
                 task, intent, verb);
}

Result<std::vector<Movement>> parseMovements(std::string_view answer) {
  std::string text(base::TrimSpace(answer));
  // "```json" is removed before "```", so the language tag goes too and is not left in front of
  // the JSON.
  if (text.starts_with("```json")) text.erase(0, 7);
  if (text.starts_with("```")) text.erase(0, 3);
  if (text.ends_with("```")) text.erase(text.size() - 3);
  text = std::string(base::TrimSpace(text));

  auto fail = [&](const Error& err) { return Failf("failed to parse movements JSON: %w\nResponse: %s", err, text); };
  auto parsed = base::ParseJSON(text);
  if (!parsed) return fail(parsed.error());
  std::vector<Movement> movements;
  // A bare "null" answer gives no movements and so ends in the empty-list error below.
  if (!parsed->is_null()) {
    if (!parsed->is_array()) return fail(base::TypeError("a list of movements", *parsed));
    for (const auto& item : *parsed) {
      auto m = movementFromJSON(item);
      if (!m) return fail(m.error());
      movements.push_back(std::move(*m));
    }
  }
  if (movements.empty()) return Failf("model returned empty movements array - decomposition failed");
  // Whatever status the model wrote is replaced, so every movement starts as pending.
  for (auto& m : movements) m.Status = "pending";
  return movements;
}

TaskAnalyzer NewTaskAnalyzer(agents::Classifier classifier, std::shared_ptr<llm::Provider> provider, std::string cwd,
                             std::string model, std::ostream& out) {
  TaskAnalyzer a;
  a.out = &out;
  a.classifier = std::move(classifier);
  a.llm = std::move(provider);
  a.cwd = std::move(cwd);
  a.model = std::move(model);
  // A missing model only prints a warning; the analyzer is still built, but each later
  // estimateComplexity call fails, and so does Analyze.
  auto predictor = ml::LoadEmbedded("complexity_detection");
  if (predictor) a.complexityPredictor = std::make_shared<const ml::Predictor>(std::move(*predictor));
  else say(out, Sprintf("Warning: failed to load complexity model: %v\n", predictor.error()));
  return a;
}

Result<int> TaskAnalyzer::estimateComplexity(Context&, std::string_view task) const {
  if (!complexityPredictor) return Failf("complexity predictor not loaded");
  ml::Prediction p = complexityPredictor->Predict(task);
  // A label without a probability is printed as 0.00.
  auto prob = [&](const char* label) {
    auto it = p.probs.find(label);
    return it == p.probs.end() ? 0.0 : it->second;
  };
  say(*out, Sprintf("   ML Class: %s (probs: simple=%.2f complex=%.2f multistep=%.2f)\n", p.label, prob("simple"),
                    prob("complex"), prob("multistep")));
  // Labels map to fixed scores; any label other than these three gives 5.
  if (p.label == "simple") return 3;
  if (p.label == "complex") return 7;
  if (p.label == "multistep") return 8;
  return 5;
}

Result<std::vector<Movement>> TaskAnalyzer::decomposeIntoMovements(Context& ctx, std::string_view task,
                                                                   const TaskAnalysis& analysis) const {
  if (!llm) return Failf("no model provider for task decomposition");
  auto resp =
      llm::Ask(ctx, *llm, model, kDecompositionSystemPrompt, decompositionPrompt(task, analysis.Intent, analysis.Verb));
  if (!resp) return Fail(resp.error());
  return parseMovements(resp->Text);
}

Result<TaskAnalysis> TaskAnalyzer::Analyze(Context& ctx, std::string_view task) const {
  TaskAnalysis a;
  // Steps run in this order and the first failure ends the analysis with a wrapped error; the
  // costly model call for decomposition comes last.
  auto intent = classifier.ClassifyIntent(ctx, task);
  if (intent.error) return Failf("failed to classify intent: %w", intent.error);
  a.Intent = intent.intent;
  a.Verb = extractVerb(task);
  a.RequiredFiles = extractFileMentions(task);
  auto complexity = estimateComplexity(ctx, task);
  if (!complexity) return Failf("failed to estimate complexity: %w", complexity.error());
  a.Complexity = *complexity;
  // Only the "complex" (7) and "multistep" (8) labels reach this threshold.
  if (a.Complexity >= 6) {
    auto movements = decomposeIntoMovements(ctx, task, a);
    if (!movements) return Failf("failed to decompose into movements: %w", movements.error());
    a.Movements = std::move(*movements);
  }
  return a;
}

Executor NewExecutor(TaskAnalyzer analyzer, std::shared_ptr<maestro::Conductor> conductor, std::string cwd,
                     std::ostream& out) {
  return Executor{std::move(analyzer), std::move(conductor), std::move(cwd), &out};
}

Result<void> Executor::executeDirect(Context& ctx, std::string_view task, const TaskAnalysis& analysis) {
  // The conductor gets the name of the score, not the number; a query at score 7 is run as
  // "complex".
  const std::string complexity = complexityName(analysis.Complexity);
  diag::Debugf("SYMPHONY", "executeDirect called: complexity=%d", analysis.Complexity);
  diag::Debugf("SYMPHONY", "Calling maestro.ExecuteTask with complexityStr=%s", complexity);
  return maestro->ExecuteTask(ctx, task, complexity);
}

Result<void> Executor::executeMovement(Context& ctx, Movement& movement) {
  // The movement is changed in place, so the checkpoint saved afterwards shows its outcome.
  movement.Status = "executing";
  auto r = maestro->ExecuteTask(ctx, movement.Goal, "complex");
  movement.Status = r ? "completed" : "failed";
  return r;
}

Result<void> Executor::saveCheckpoint(const Symphony& symphony) const {
  const std::string dir = files::UserPathOrLocal("symphonies");
  // Creates the directory first; the file "<ID>.json" is written atomically.
  if (auto r = files::MkdirAll(dir, files::kDirMode); !r) return r;
  std::string data;
  try {
    data = base::MarshalIndentJSON(SymphonyToJSON(symphony), 2);
  } catch (const std::exception& e) {
    return Failf("failed to encode symphony: %s", e.what());
  }
  return files::WriteFileAtomic(files::Join(dir, symphony.ID + ".json"), data, files::kFileMode);
}

Result<void> Executor::Execute(Context& ctx, std::string_view task) {
  say(*out, "Analyzing task...\n");
  auto analyzed = analyzer.Analyze(ctx, task);
  if (!analyzed) return Failf("failed to analyze task: %w", analyzed.error());
  TaskAnalysis& analysis = *analyzed;
  // Obvious questions override the classifier, but only after Analyze has already decided on
  // decomposition by score.
  if (isObviousQuery(task)) analysis.Intent = agents::kIntentQuery;
  say(*out, Sprintf("   Intent: %s\n", analysis.Intent));
  say(*out, Sprintf("   Complexity: %d/10\n", analysis.Complexity));

  const bool readOnly = isReadOnlyMovements(analysis.Movements);
  diag::Debugf("SYMPHONY", "Intent=%s, #movements=%d, isReadOnly=%v", analysis.Intent, analysis.Movements.size(),
               readOnly);
  if (!readOnly && !analysis.Movements.empty()) {
    diag::Debugf("SYMPHONY", "Movements NOT read-only:");
    for (size_t i = 0; i < analysis.Movements.size(); ++i)
      diag::Debugf("SYMPHONY", "  %d: %s", i + 1, analysis.Movements[i].Goal);
  }

  // A read-only query runs directly even at a high score; with no movements the list counts as
  // read-only.
  if (analysis.Intent == agents::kIntentQuery && readOnly) {
    say(*out, "\nQuery task detected! Executing directly (no decomposition)...\n");
    return executeDirect(ctx, task, analysis);
  }
  if (analysis.Complexity <= 5) {
    say(*out, "\nExecuting directly (simple task)...\n");
    return executeDirect(ctx, task, analysis);
  }

  // From here on the score is at least 6, so Analyze produced movements, and parseMovements never
  // returns an empty list.
  say(*out, Sprintf("\nComplex task detected! Creating symphony with %d movements...\n\n", analysis.Movements.size()));
  Symphony symphony;
  symphony.ID = generateID();
  symphony.Task = std::string(task);
  symphony.Movements = analysis.Movements;
  symphony.Status = "executing";
  symphony.StartTime = std::chrono::system_clock::now();
  symphony.Movements = collapseDisplayMovements(symphony.Movements);
  say(*out, Sprintf("Optimized to %d movements\n\n", symphony.Movements.size()));

  // A checkpoint that cannot be saved only prints a warning; execution goes on.
  auto save = [&] {
    if (auto r = saveCheckpoint(symphony); !r)
      say(*out, Sprintf("   [WARNING] Failed to save checkpoint: %v\n", r.error()));
  };
  const size_t count = symphony.Movements.size();
  for (size_t i = 0; i < count; ++i) {
    // CurrentMovement is zero-based, while the printed number starts at 1.
    symphony.CurrentMovement = static_cast<int>(i);
    Movement& movement = symphony.Movements[i];
    say(*out, Sprintf("Movement %d/%d: %s\n", i + 1, count, movement.Name));
    say(*out, Sprintf("   Goal: %s\n", movement.Goal));
    // A failed movement ends the run: its status and the symphony's are saved as failed, and later
    // movements stay pending.
    if (auto r = executeMovement(ctx, movement); !r) {
      symphony.Status = "failed";
      save();
      return Failf("movement %d failed: %w", i + 1, r.error());
    }
    say(*out, Sprintf("   [OK] Movement %d complete\n\n", i + 1));
    save();
  }
  symphony.CompletedAt = std::chrono::system_clock::now();
  symphony.Status = "completed";
  save();
  say(*out, "[OK] Symphony complete!\n");
  return Ok();
}

}  // namespace tarnvik::autonomous
