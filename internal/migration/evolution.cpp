/*
 * Turns a description of one schema change into a phased, zero-downtime plan and saves it as
 * files. GenerateEvolution sends kPrompt to the model under its own deadline, takes the whole
 * reply text, and hands it to parseEvolution. parseEvolution strips one code fence, decodes the
 * JSON into Evolution and its steps, and rejects a plan with no steps or with a repeated phase
 * number. SaveEvolution builds every file under one timestamped prefix, clears each one through
 * answer::Hold, and commits them only after all have passed.
 */
#include "internal/migration/evolution.hpp"

#include <filesystem>
#include <set>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/migration/generator.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::migration {
namespace {

// The system text sent with every GenerateEvolution request.
constexpr std::string_view kEvolutionSystem =
    "You are a database expert that generates safe, zero-downtime migration strategies.";

// The %s takes the user's description. The JSON shape shown uses the same keys that decodeStep and
// parseEvolution read: name, steps, phase, description, sql, rollback and safety_check.
constexpr std::string_view kPrompt =
    "Generate a zero-downtime database migration strategy for: %s\n\n"
    "Requirements:\n"
    "1. Safe for production (no data loss)\n"
    "2. Split into multiple deployment phases\n"
    "3. Each phase independently deployable\n"
    "4. Include a rollback for each phase\n"
    "5. Include safety checks\n\n"
    "Return ONLY valid JSON in this format:\n"
    "{\n"
    "  \"name\": \"descriptive_name\",\n"
    "  \"steps\": [\n"
    "    {\n"
    "      \"phase\": 1,\n"
    "      \"description\": \"Phase description\",\n"
    "      \"sql\": \"SQL commands\",\n"
    "      \"rollback\": \"Rollback SQL\",\n"
    "      \"safety_check\": \"SELECT to verify\"\n"
    "    }\n"
    "  ]\n"
    "}\n\n"
    "Example phases for adding a NOT NULL column:\n"
    "- Phase 1: Add the column as nullable\n"
    "- Phase 2: Backfill data\n"
    "- Phase 3: Add the NOT NULL constraint\n\n"
    "Be specific and safe.";

// Decodes one element of the steps array. The index only names the field in error messages, so a
// bad sql in the third element is reported at "steps[2].sql".
Result<EvolutionStep> decodeStep(const nlohmann::json& j, size_t index) {
  const std::string at = Sprintf("steps[%d]", index);
  if (!j.is_object()) return Fail(base::FieldTypeError(at, "object", j));
  EvolutionStep s;
  // All five ReadField calls run before the loop starts, because the braced list is evaluated left
  // to right. The first failure in list order is the one returned, so a bad phase is reported
  // before a bad sql.
  for (auto r :
       {base::ReadField(j, "phase", at + ".phase", s.Phase),
        base::ReadField(j, "description", at + ".description", s.Description),
        base::ReadField(j, "sql", at + ".sql", s.SQL), base::ReadField(j, "rollback", at + ".rollback", s.Rollback),
        base::ReadField(j, "safety_check", at + ".safety_check", s.SafetyCheck)})
    if (!r) return Fail(r.error());
  return s;
}

}  // namespace

// Moves each argument into the new value; now keeps its default system clock.
SchemaEvolution NewSchemaEvolution(std::shared_ptr<llm::Provider> provider, std::string model, std::string outputDir) {
  SchemaEvolution e;
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.outputDir = std::move(outputDir);
  return e;
}

// Trims Unicode space, then removes at most one fence. The opening fence comes off only when a
// newline follows "```json" or "```" directly, and the closing one only when a newline precedes
// it. Anything else is left in place and fails to parse as JSON.
Result<Evolution> parseEvolution(std::string_view answer) {
  std::string_view text = base::TrimUnicodeSpace(answer);
  if (text.starts_with("```json")) {
    // 8 is the length of "```json\n". For "  ```json\n{..}\n```  ", the trim leaves the fence at
    // both ends, and this line and the next remove 8 and 4 characters.
    if (text.starts_with("```json\n")) text.remove_prefix(8);
    if (text.ends_with("\n```")) text.remove_suffix(4);
  } else if (text.starts_with("```")) {
    if (text.starts_with("```\n")) text.remove_prefix(4);
    if (text.ends_with("\n```")) text.remove_suffix(4);
  }
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Fail(base::TypeError("object", j));
  Evolution e;
  if (auto r = base::ReadField(j, "name", "name", e.Name); !r) return Fail(r.error());
  // A missing or null steps key leaves Steps empty, and that is then refused below.
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(base::FieldTypeError("steps", "array", *it));
    for (size_t i = 0; i < it->size(); ++i) {
      auto step = decodeStep((*it)[i], i);
      if (!step) return Fail(step.error());
      e.Steps.push_back(std::move(*step));
    }
  }
  // The exact message the test checks for.
  if (e.Steps.empty()) return Failf("no steps generated");
  // A phase's files are named by its number: two steps of one number would
  // write the same two files, the later step's over the earlier's.
  std::set<int> phases;
  // Phases 1, 2, 2 fail on the second 2, naming phase 2.
  for (const EvolutionStep& step : e.Steps)
    if (!phases.insert(step.Phase).second)
      return Failf("phase %d appears twice: its files would overwrite each other", step.Phase);
  return e;
}

Result<Evolution> SchemaEvolution::GenerateEvolution(Context& ctx, std::string_view description) const {
  // The request runs under a context derived from ctx with a limit of 300 seconds.
  Context bounded = ctx.WithTimeout(std::chrono::seconds(300));
  auto resp = llm::Ask(bounded, *provider, model, kEvolutionSystem, Sprintf(kPrompt, description));
  if (!resp) return Failf("LLM request failed: %w", resp.error());
  // The plan's files are the answer's: a cut one is none of them.
  auto text = answer::WholeFileText(*resp, outputDir);
  if (!text) return Fail(text.error());
  // Parse errors are wrapped here, so the caller can tell a bad answer from a failed request.
  auto evolution = parseEvolution(*text);
  if (!evolution) return Failf("failed to parse evolution: %w", evolution.error());
  return evolution;
}

// Lists the phases in the order of Steps, not sorted. The deployment list uses each phase number
// as its item number, so phases 3 then 1 give items "3." then "1.".
std::string generateReadme(const Evolution& e) {
  std::string out = Sprintf("# %s\n\n", e.Name);
  out += "## Zero-Downtime Migration Strategy\n\n";
  out += "This migration is split into multiple phases for safe deployment:\n\n";
  for (const EvolutionStep& s : e.Steps) {
    out += Sprintf("### Phase %d: %s\n\n", s.Phase, s.Description);
    // The safety check is printed before the migration, in the order the deployment list gives.
    out += "**Safety Check:**\n```sql\n" + s.SafetyCheck + "\n```\n\n";
    out += "**Migration:**\n```sql\n" + s.SQL + "\n```\n\n";
    out += "**Rollback:**\n```sql\n" + s.Rollback + "\n```\n\n";
  }
  out += "## Deployment Steps\n\n";
  for (const EvolutionStep& s : e.Steps) {
    out += Sprintf("%d. Deploy Phase %d migration\n", s.Phase, s.Phase);
    out +=
        "   - Run safety check\n   - Apply migration\n   - Verify no errors\n"
        "   - Deploy application code (if needed)\n\n";
  }
  return out;
}

Result<void> SchemaEvolution::SaveEvolution(const Evolution& e) const {
  // A name holding '/' is refused before any path is built from it.
  if (e.Name.find('/') != std::string::npos) return Failf("plan name %q contains a path separator", e.Name);
  const std::string project = files::CurrentDir();
  // The name is the model's: a control character in it would reach the
  // terminal of whoever lists the directory.
  const std::string prefix = Sprintf("%s_%s", timestamp(now()), base::WithoutControls(e.Name));
  struct Planned {
    std::string path, text;
    const char* what;
  };
  // Each step adds an up and a down file, and the README comes last, so three steps make seven
  // files.
  std::vector<Planned> planned;
  for (const EvolutionStep& s : e.Steps) {
    planned.push_back(
        {files::Join(outputDir, Sprintf("%s_phase%d_up.sql", prefix, s.Phase)),
         Sprintf("-- Phase %d: %s\n-- Safety check: %s\n\n%s\n", s.Phase, s.Description, s.SafetyCheck, s.SQL),
         "failed to write up migration: %w"});
    planned.push_back({files::Join(outputDir, Sprintf("%s_phase%d_down.sql", prefix, s.Phase)),
                       Sprintf("-- Rollback Phase %d: %s\n\n%s\n", s.Phase, s.Description, s.Rollback),
                       "failed to write down migration: %w"});
  }
  planned.push_back({files::Join(outputDir, prefix + "_README.md"), generateReadme(e), "failed to write README: %w"});
  // Every file is checked through the door before the first is written, so
  // a refused one leaves no half plan behind.
  std::vector<answer::HeldFile> held;
  for (const Planned& p : planned) {
    // Each path and text is checked as a text file against the current directory as project root,
    // and nothing is written yet.
    auto checked = answer::Hold(project, p.path, p.text, tools::FileKind::kText);
    // p.what holds the %w that wraps the checking error.
    if (!checked) return Failf(p.what, checked.error());
    held.push_back(std::move(*checked));
  }
  // Commits run in planned order. Files committed before a failing one are not removed here.
  for (size_t i = 0; i < held.size(); ++i)
    if (auto r = held[i].Commit(); !r) return Failf(planned[i].what, r.error());
  return Ok();
}

}  // namespace tarnvik::migration
