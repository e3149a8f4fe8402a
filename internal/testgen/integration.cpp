/*
 * Finds Go struct types whose names or field names mark them as handlers, services, repositories
 * or clients, gathers their non-basic field types and the methods that follow them, and asks the
 * model for integration tests of them. GenerateIntegrationTests resolves the package directory,
 * checks the target, requires that language detection call it Go, and walks the non-test .go files
 * through analyzeFile. It then picks the output file, sends integrationPrompt, writes the first
 * fenced block of the answer and validates it. The target check has to come before detection,
 * which reads the directory's files.
 */
#include "internal/testgen/integration.hpp"

#include <algorithm>
#include <array>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/langdetect/detector.hpp"
#include "internal/testgen/paths.hpp"
#include "internal/testgen/testgen.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::testgen {

namespace {

constexpr std::string_view kIntegrationSystemPrompt =
    "You are an integration testing expert that generates comprehensive end-to-end tests.";

// Seven names, matched exactly. A qualified name such as "sql.DB" never matches, so it is always
// kept as a dependency.
bool isBasicType(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kBasic = {"string", "int",  "int64", "float64",
                                                             "bool",   "byte", "rune"};
  return std::find(kBasic.begin(), kBasic.end(), name) != kBasic.end();
}

// The name a dependency is listed by: plain and qualified names as written,
// a pointer by what it points to; every other type form has none.
std::string typeName(gosyntax::Node type) {
  // Pointers are unwrapped until a named type appears, so both *foo.Bar and **foo.Bar give
  // "foo.Bar". Slices, maps, funcs and the like give an empty name, and the caller drops them.
  for (;;) {
    const std::string_view kind = type.Kind();
    if (kind == "type_identifier") return std::string(type.Text());
    if (kind == "qualified_type")
      return std::string(type.ChildByField("package").Text()) + "." + std::string(type.ChildByField("name").Text());
    if (kind != "pointer_type") return {};
    const auto inner = type.NamedChildren();
    if (inner.empty()) return {};
    type = inner.front();
  }
}

// The field declarations of a struct_type, comments left out.
std::vector<gosyntax::Node> fieldsOf(gosyntax::Node structType) {
  std::vector<gosyntax::Node> out;
  for (const gosyntax::Node& list : structType.NamedChildren()) {
    if (list.Kind() != "field_declaration_list") continue;
    // Only field_declaration nodes are kept, so comment nodes inside the list are skipped.
    for (const gosyntax::Node& field : list.NamedChildren())
      if (field.Kind() == "field_declaration") out.push_back(field);
  }
  return out;
}

// Go's own name for a classifier's primary language.
std::string languageOf(std::string_view primary) {
  // JavaScript and TypeScript both map to "typescript". Any other language becomes "unknown", and
  // the generator then refuses the package.
  if (primary == "Go") return "go";
  if (primary == "Python") return "python";
  if (primary == "JavaScript" || primary == "TypeScript") return "typescript";
  return "unknown";
}

std::string detectLanguage(const std::string& path) {
  // A failed detection counts as "unknown".
  auto breakdown = langdetect::NewDetector(path).Detect();
  return breakdown ? languageOf(breakdown->Primary) : "unknown";
}

Result<std::vector<Component>> analyzeComponents(const std::string& root) {
  std::vector<Component> components;
  files::WalkVisitor visit;
  // Test files and non-Go files are passed over. Returning true keeps the walk going, so one
  // unreadable or unparsable file skips only itself.
  visit.file = [&](const files::WalkEntry& e) {
    if (!e.name.ends_with(".go") || e.name.ends_with("_test.go")) return true;
    auto source = tools::readProjectFile(root, e.path);
    if (!source) return true;  // unreadable: as a file that does not parse
    if (auto c = analyzeFile(e.path, std::move(*source))) components.push_back(std::move(*c));
    return true;
  };
  // With failFast, the first walk error ends the analysis, and it is returned as the failure.
  Error walked = files::Walk(root, visit, {.links = files::Links::kFiles, .failFast = true});
  if (walked) return Fail(walked);
  return components;
}

}  // namespace

// Name checks run in order before any field check, so "UserServiceClient" is a "service" and
// "HandlerStore" is a "handler". In the fallback, a field whose first name holds "db" or "store"
// makes the struct a service. Embedded fields have no name and are skipped. An empty result means
// the struct is no component.
std::string inferComponentType(std::string_view name, gosyntax::Node structType) {
  const std::string lower = base::ToLower(name);
  if (lower.contains("handler") || lower.contains("controller")) return "handler";
  if (lower.contains("service")) return "service";
  if (lower.contains("repository") || lower.contains("store")) return "repository";
  if (lower.contains("client")) return "client";
  for (const gosyntax::Node& field : fieldsOf(structType)) {
    const gosyntax::Node first = field.ChildByField("name");
    if (first.IsNull()) continue;
    const std::string fieldName = base::ToLower(first.Text());
    if (fieldName.contains("db") || fieldName.contains("store")) return "service";
  }
  return {};
}

// Embedded fields are skipped. For example, `db *sql.DB` adds "sql.DB", `name string` adds
// nothing, and `a, b *Repo` adds "Repo" once per declaration.
std::vector<std::string> extractDependencies(gosyntax::Node structType) {
  std::vector<std::string> deps;
  for (const gosyntax::Node& field : fieldsOf(structType)) {
    if (field.ChildByField("name").IsNull()) continue;  // embedded
    const std::string name = typeName(field.ChildByField("type"));
    if (!name.empty() && !isBasicType(name)) deps.push_back(name);
  }
  return deps;
}

// An unparsable source gives nullopt. Nodes are visited in tree order. Each component struct
// replaces current, so only the last one is returned. Every method declaration met while a
// component is current is added to it, whatever its receiver, and methods before the first
// component are dropped. For example, type AService, func M, type BStore, func N gives BStore with
// methods [N].
std::optional<Component> analyzeFile(const std::string& file, std::string source) {
  auto tree = gosyntax::Parse(std::move(source));
  if (!tree) return std::nullopt;
  std::optional<Component> current;
  gosyntax::Walk(tree->Root(), [&](gosyntax::Node n) {
    const std::string_view kind = n.Kind();
    if (kind == "type_spec" || kind == "type_alias") {
      const gosyntax::Node type = n.ChildByField("type");
      if (type.Kind() != "struct_type") return true;
      const std::string name(n.ChildByField("name").Text());
      std::string componentType = inferComponentType(name, type);
      if (!componentType.empty())
        current = Component{name, file, std::move(componentType), extractDependencies(type), {}};
    } else if (kind == "method_declaration" && current) {
      current->Methods.emplace_back(n.ChildByField("name").Text());
    }
    return true;
  });
  return current;
}

IntegrationTestGenerator NewIntegrationTestGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                                     std::string workDir) {
  return IntegrationTestGenerator{std::move(provider), std::move(model), std::move(workDir)};
}

// Each component is one "- Name (Type): methods" line, with a second, indented Dependencies line
// only when it has any. The package name fills both of its places in the prompt.
std::string integrationPrompt(std::string_view packageName, const std::vector<Component>& components) {
  std::string lines;
  for (const Component& c : components) {
    if (!lines.empty()) lines += "\n";
    lines += Sprintf("- %s (%s): %v", c.Name, c.Type, c.Methods);
    if (!c.Dependencies.empty()) lines += Sprintf("\n  Dependencies: %v", c.Dependencies);
  }
  return Sprintf(
      "Generate Go integration tests for these components:\n\n"
      "Package: %s\n\n"
      "Components:\n%s\n\n"
      "Create integration tests that:\n"
      "1. Test interactions between components, not isolated units\n"
      "2. Use real dependencies where possible, test doubles where needed\n"
      "3. Set up and tear down resources properly\n"
      "4. Test complete workflows end to end\n"
      "5. Cover errors and edge cases\n"
      "6. Use table-driven tests where appropriate\n\n"
      "Requirements:\n"
      "- Package name: %s\n"
      "- Build tag: //go:build integration\n"
      "- Use testing.T\n"
      "- Include TestMain for setup/teardown if needed\n"
      "- Add cleanup with t.Cleanup()\n"
      "- Clear test names describing scenarios\n\n"
      "Return ONLY the complete Go test code, no explanations.",
      packageName, lines, packageName);
}

Result<llm::ChatResponse> IntegrationTestGenerator::generateIntegrationTestCode(
    Context& ctx, const std::string& packageDir, const std::vector<Component>& components) const {
  // The package name given to the model is the base name of the directory.
  return llm::Ask(ctx, *provider, model, kIntegrationSystemPrompt, integrationPrompt(baseName(packageDir), components));
}

Result<IntegrationResult> IntegrationTestGenerator::GenerateIntegrationTests(Context& ctx,
                                                                             const std::string& packagePath) const {
  // A relative path is taken under workDir, and the result is cleaned either way.
  const std::string dir = files::Clean(packagePath.starts_with('/') ? packagePath : files::Join(workDir, packagePath));
  // The target is checked first: the language detection reads the files of
  // the directory, which would block on a FIFO put where the test goes.
  IntegrationResult result;
  result.TestFile = files::Join(dir, "integration_test.go");
  if (auto checked = checkGeneratedTargets(workDir, result.TestFile); !checked) return Fail(checked.error());
  if (detectLanguage(dir) != "go") return Failf("integration test generation currently only supports Go");

  auto components = analyzeComponents(dir);
  if (!components) return Failf("failed to analyze components: %w", components.error());
  // The error names the path as the caller gave it.
  if (components->empty()) return Failf("no components found in %s", packagePath);

  // An integration_test.go of the user's stays: the tests go beside it.
  auto target = chooseGeneratedTarget(workDir, result.TestFile, result.TestFile, "gen");
  if (!target) return Fail(target.error());
  result.TestFile = target->path;

  auto code = generateIntegrationTestCode(ctx, dir, *components);
  if (!code) return Failf("failed to generate test code: %w", code.error());

  // The answer is trimmed of Unicode space, and then its first fenced block is kept, or nothing
  // when it has none.
  auto written = writeGenerated(
      *code, workDir, result.TestFile,
      [](std::string_view answer) { return extract::FirstFencedBlockOrEmpty(base::TrimUnicodeSpace(answer)); }, notices,
      {}, target->keptShown);
  // A cut reply is no test code the model finished.
  if (!written && written.error().Is(answer::CutOff()))
    return Failf("failed to generate test code: %w", written.error());
  if (!written) return Failf("failed to write test file: %w", written.error());
  // A failed validation is set in the returned result's Error, not returned as a failure of the
  // call.
  result.Valid = NewValidator(workDir, "go").Validate(result.TestFile);
  if (!result.Valid) result.Error = Errorf("validation failed");
  return result;
}

}  // namespace tarnvik::testgen
