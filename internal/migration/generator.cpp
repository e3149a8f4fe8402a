/*
 * Finds Go files that differ from HEAD and whose paths mention model, entity or schema. For each,
 * it compares the struct fields of the working copy with the committed copy. The differences go to
 * the model as change lines, and the fenced SQL from its reply is written under migrations/.
 * GenerateMigration runs the whole path: it checks the name, detects changes, returns early when
 * there are none, prepares the directory, asks the model, then holds and commits the file.
 */
#include "internal/migration/generator.hpp"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::migration {
namespace {

// The words may appear anywhere in the path, so "remodel.go" counts too.
bool isCandidate(std::string_view path) {
  return path.ends_with(".go") &&
         (path.find("model") != std::string_view::npos || path.find("entity") != std::string_view::npos ||
          path.find("schema") != std::string_view::npos);
}

// A tag, when present, decides alone: a tag without gorm:, db: or json: drops even an exported
// field. Untagged fields are kept only when the name starts with an ASCII capital.
bool qualifies(std::string_view name, const gosyntax::Node& tag) {
  if (!tag.IsNull()) return base::ContainsAny(tag.Text(), {"gorm:", "db:", "json:"});
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// Walks the union of names through std::set, so the changes come out sorted by model, then by
// field. A new or removed model gives one entry with an empty Field. Types are compared as text,
// so "int" against "int64" is "modified", with OldType taken from the committed version.
std::vector<ModelChange> compare(const ModelSet& current, const ModelSet& committed) {
  std::set<std::string> names;
  for (const auto& [name, _] : current) names.insert(name);
  for (const auto& [name, _] : committed) names.insert(name);
  std::vector<ModelChange> changes;
  for (const std::string& name : names) {
    auto now = current.find(name);
    auto then = committed.find(name);
    if (then == committed.end()) {
      changes.push_back({"added", name, "", "", ""});
      continue;
    }
    if (now == current.end()) {
      changes.push_back({"removed", name, "", "", ""});
      continue;
    }
    std::set<std::string> fields;
    for (const auto& [field, _] : now->second) fields.insert(field);
    for (const auto& [field, _] : then->second) fields.insert(field);
    for (const std::string& field : fields) {
      auto a = now->second.find(field);
      auto b = then->second.find(field);
      if (b == then->second.end()) {
        // a exists here, because the field came from the union and is absent from the committed
        // version.
        changes.push_back({"added", name, field, "", a->second});
      } else if (a == now->second.end()) {
        changes.push_back({"removed", name, field, b->second, ""});
      } else if (a->second != b->second) {
        changes.push_back({"modified", name, field, b->second, a->second});
      }
    }
  }
  return changes;
}

// For example, "- Modified User.Age: int -> int64".
std::string changeLine(const ModelChange& c) {
  if (c.Type == "added")
    return c.Field.empty() ? Sprintf("- Added model: %s", c.ModelName)
                           : Sprintf("- Added field %s.%s (%s)", c.ModelName, c.Field, c.NewType);
  if (c.Type == "removed")
    return c.Field.empty() ? Sprintf("- Removed model: %s", c.ModelName)
                           : Sprintf("- Removed field %s.%s", c.ModelName, c.Field);
  return Sprintf("- Modified %s.%s: %s -> %s", c.ModelName, c.Field, c.OldType, c.NewType);
}

constexpr std::string_view kMigrationSystem =
    "You are a database migration expert that generates safe, reversible SQL migrations.";

}  // namespace

// localtime_r gives local time, and the fourteen characters fit easily in buf.
std::string timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

MigrationGenerator NewMigrationGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                         std::string workDir) {
  MigrationGenerator g;
  g.provider = std::move(provider);
  g.model = std::move(model);
  g.workDir = std::move(workDir);
  return g;
}

std::string MigrationGenerator::exprToString(const gosyntax::Node& type) const { return gosyntax::TypeString(type); }

// The text is copied into a std::string for Parse. A parse failure gives an empty set.
ModelSet MigrationGenerator::parseModels(std::string_view source) const {
  auto tree = gosyntax::Parse(std::string(source));
  return tree ? parseModels(*tree) : ModelSet{};
}

ModelSet MigrationGenerator::parseModels(const gosyntax::Tree& tree) const {
  ModelSet models;
  gosyntax::Walk(tree.Root(), [&](gosyntax::Node n) {
    if (n.Kind() != "type_spec") return true;
    const gosyntax::Node type = n.ChildByField("type");
    if (type.Kind() != "struct_type") return true;
    std::map<std::string, std::string> fields;
    for (const gosyntax::Node& list : type.NamedChildren()) {
      if (list.Kind() != "field_declaration_list") continue;
      for (const gosyntax::Node& field : list.NamedChildren()) {
        if (field.Kind() != "field_declaration") continue;
        // Of "X, Y int", only X is kept; an embedded field has no name and is skipped.
        const auto names = field.ChildrenByField("name");
        if (names.empty()) continue;
        const std::string name(names[0].Text());
        if (!qualifies(name, field.ChildByField("tag"))) continue;
        fields[name] = exprToString(field.ChildByField("type"));
      }
    }
    // Structs without qualifying fields are left out, and a type name declared twice keeps its
    // later declaration.
    if (!fields.empty()) models[std::string(n.ChildByField("name").Text())] = std::move(fields);
    return true;
  });
  return models;
}

Result<std::vector<ModelChange>> MigrationGenerator::analyzeFileChanges(const std::string& path) const {
  auto current = tools::readProjectFile(workDir, path);
  if (!current) return Fail(current.error());
  // "HEAD:./" resolves the path relative to workDir. A file absent from HEAD makes show fail,
  // which leaves the committed text empty.
  gittool::Outcome show = gittool::Git(workDir, {"show", "HEAD:./" + path}, gittool::Output::kStdout);
  const std::string committedText = show.ok() ? show.output : std::string();
  // Either version failing to parse gives no changes, where an empty model
  // set would read as every model added or removed.
  auto now = gosyntax::Parse(std::move(*current));
  auto then = gosyntax::Parse(committedText);
  if (!now || !then) return std::vector<ModelChange>{};
  return compare(parseModels(*now), parseModels(*then));
}

Result<std::vector<ModelChange>> MigrationGenerator::detectModelChanges() const {
  // Compares against HEAD with staged and unstaged edits both included. --relative keeps the paths
  // relative to workDir, as analyzeFileChanges expects.
  gittool::Outcome diff =
      gittool::Git(workDir, {"diff", "--name-only", "--relative", "HEAD"}, gittool::Output::kStdout);
  if (!diff.ok()) return Fail(diff.error);
  std::vector<ModelChange> changes;
  const std::string_view out = base::TrimSpace(diff.output);
  if (out.empty()) return changes;
  for (std::string_view line : base::SplitLines(out)) {
    if (!isCandidate(line)) continue;
    auto found = analyzeFileChanges(std::string(line));
    // A file whose analysis fails is skipped, not fatal.
    if (!found) continue;
    changes.insert(changes.end(), found->begin(), found->end());
  }
  return changes;
}

Result<llm::ChatResponse> MigrationGenerator::generateMigrationCode(Context& ctx, std::string_view name,
                                                                    const std::vector<ModelChange>& changes) const {
  std::string lines;
  // Lines are joined by newlines, with none after the last.
  for (const ModelChange& c : changes) lines += (lines.empty() ? "" : "\n") + changeLine(c);
  return llm::Ask(ctx, *provider, model, kMigrationSystem,
                  Sprintf("Generate a SQL migration for these model changes:\n\n"
                          "Migration name: %s\n\n"
                          "Changes:\n%s\n\n"
                          "Generate SQL migration with:\n"
                          "1. An up migration headed by the comment \"-- Up migration (apply changes)\"\n"
                          "2. A down migration headed by the comment \"-- Down migration (rollback changes)\"\n"
                          "3. Standard SQL compatible with PostgreSQL\n"
                          "4. Appropriate data types\n"
                          "5. Constraints where needed\n"
                          "6. Comments explaining the changes\n\n"
                          "Return ONLY the SQL migration code, without explanations.",
                          name, lines));
}

Result<MigrationResult> MigrationGenerator::GenerateMigration(Context& ctx, std::string_view name) {
  // The name becomes one file name in migrations/: a separator would put
  // the file in another directory than the one named. Refused before
  // anything is asked of the model.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return Fail("invalid migration name: it holds a path separator", ErrorCode::kInvalid);
  auto changes = detectModelChanges();
  if (!changes) return Failf("failed to detect changes: %w", changes.error());
  MigrationResult result;
  // With no changes, nothing is asked or written, and Valid stays false.
  if (changes->empty()) return result;
  const std::string dir = files::Join(workDir, "migrations");
  // Must succeed before the model is asked.
  if (auto inside = tools::projectDirectory(workDir, dir); !inside)
    return Failf("failed to create migrations directory: %w", inside.error());
  // A control character in a file name would reach the terminal of whoever
  // lists the directory.
  std::string fileName = base::WithoutControls(name);
  // "add user email" becomes "add_user_email"; name itself still goes to the prompt as given.
  for (char& c : fileName)
    if (c == ' ') c = '_';
  // The timestamp is taken before the request, not after it returns.
  const std::string path = files::Join(dir, Sprintf("%s_%s.sql", timestamp(now()), fileName));
  auto reply = generateMigrationCode(ctx, name, *changes);
  if (!reply) return Failf("failed to generate migration: %w", reply.error());
  // The SQL is the answer's fenced block wherever it stands, so a sentence
  // before it is no part of the migration; an answer without one is taken
  // as it came, and holds SQL statements or is refused.
  const auto sqlOf = [](std::string_view text) {
    if (auto block = extract::ClosedFencedBlock(text)) return std::move(*block);
    return extract::StripTaggedFence(text, "sql");
  };
  answer::FileRequest req{.path = path, .extract = sqlOf, .kind = tools::FileKind::kSQL};
  auto held = answer::HoldFromReply(*reply, workDir, req);
  // A cut reply is no migration the model finished.
  if (!held && held.error().Is(answer::CutOff())) return Failf("failed to generate migration: %w", held.error());
  if (!held) return Failf("failed to write migration: %w", held.error());
  auto written = held->Commit();
  if (!written) return Failf("failed to write migration: %w", written.error());
  // The file as written, which is what the user goes to look at.
  result.MigrationFile = written->real;
  result.Changes = std::move(*changes);
  result.Valid = true;
  return result;
}

}  // namespace tarnvik::migration
