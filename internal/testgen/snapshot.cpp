/*
 * Writes a snapshot test for one source file. GenerateTests names the test by language, checks and
 * picks a target under the working directory, and asks the model once with the source and the
 * library guidance. It then writes the answer with any listed opener stripped, and prepares the
 * runner's tooling. initializeSnapshotInfra makes the snapshot directory. For TypeScript and
 * Python it writes a Jest or pytest configuration only when none exists and no settings are kept
 * elsewhere; otherwise it returns advice text. The tooling's file operations go through a
 * files::Root at the working directory.
 */
#include "internal/testgen/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/testgen/paths.hpp"
#include "internal/testgen/testgen.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::testgen {

namespace {

constexpr std::string_view kSnapshotSystemPrompt = "You are a snapshot testing expert that generates regression tests.";

// The tooling's files go beneath the project (the working directory), as
// the test does: a directory on the way that is a link out is refused.
Result<std::pair<std::shared_ptr<const files::Root>, std::string>> beneath(const std::string& path) {
  auto root = files::Root::Open("");
  if (!root) return Fail(root.error());
  auto rel = (*root)->Relative(path);
  if (!rel) return Fail(Wrap(path, rel.error()));
  return std::pair{*root, *rel};
}

// Writes a configuration file that is missing; one that is there, or whose
// presence cannot be told, is left alone.
Result<void> writeIfAbsent(const std::string& path, std::string_view content) {
  auto at = beneath(path);
  if (!at) return Fail(at.error());
  auto st = at->first->Stat(at->second);
  // A successful Stat means the file is there. Any error other than not-found means its presence
  // is unknown. Both leave the file alone.
  if (st || !st.error().Is(ErrorCode::kNotFound)) return Ok();
  struct stat own;
  // A dangling link is there too.
  if (::lstat(path.c_str(), &own) == 0 || errno != ENOENT) return Ok();
  return at->first->Write(at->second, content, files::kFileMode);
}

// Where a tool's configuration goes for tests in testDir: the directory
// above, unless that lies outside the working directory.
std::string configDir(const std::string& testDir) {
  const std::string cwd = files::Clean(files::CurrentDir());
  // Example with cwd /p: testDir "src/tests" gives /p/src/tests. Its parent /p/src is inside, so
  // the result is "src/tests/..". For testDir "." the parent "/" is outside, so "." itself is
  // returned.
  const std::string dir = files::Clean(testDir.starts_with('/') ? testDir : files::Join(cwd, testDir));
  const std::string parent = files::Clean(dirName(dir));
  // The "/" case avoids testing for a "//" prefix when the working directory is the root.
  const bool inside = parent == cwd || parent.starts_with(cwd == "/" ? cwd : cwd + "/");
  return inside ? files::Join(testDir, "..") : testDir;
}

// The directories from dir up to the working directory, nearest first: a
// runner takes the nearest configuration it finds on that way.
std::vector<std::string> upToWorkingDirectory(const std::string& dir) {
  const std::string cwd = files::Clean(files::CurrentDir());
  std::string at = files::Clean(dir.starts_with('/') ? dir : files::Join(cwd, dir));
  std::vector<std::string> out;
  // Example with cwd /p: dir "a/b" yields /p/a/b, /p/a and /p. A dir outside the working directory
  // yields an empty list.
  while (at == cwd || at.starts_with(cwd == "/" ? cwd : cwd + "/")) {
    out.push_back(at);
    if (at == cwd) break;
    at = files::Clean(dirName(at));
  }
  return out;
}

bool hasSectionLine(const std::string& path, std::string_view section) {
  // An unreadable file counts as one without the section.
  auto text = tools::readProjectFile(files::CurrentDir(), path);
  if (!text) return false;
  // The section must fill a whole line after trimming; a section name inside other text does not
  // count.
  for (std::string_view line : base::SplitLines(*text))
    if (base::TrimSpace(line) == section) return true;
  return false;
}

bool hasJestKey(const std::string& path) {
  auto text = tools::readProjectFile(files::CurrentDir(), path);
  if (!text) return false;
  auto manifest = base::ParseJSON(*text);
  // Only a "jest" key at the top of a JSON object counts; invalid JSON counts as none.
  return manifest && manifest->is_object() && manifest->contains("jest");
}

// What to add where the project keeps pytest's settings, or "" when it
// keeps them nowhere a pytest.ini would hide.
std::string pytestSettingsAdvice(const std::string& dir) {
  struct Place {
    std::string_view file, section, lines;
  };
  // These lines are advice text only; pytest.ini itself is written from kPytestIni.
  static constexpr Place kPlaces[] = {
      {"pyproject.toml", "[tool.pytest.ini_options]",
       "  testpaths = [\".\"]\n  python_files = [\"test_*.py\"]\n  python_classes = [\"Test*\"]\n"
       "  python_functions = [\"test_*\"]\n"},
      {"setup.cfg", "[tool:pytest]",
       "  testpaths = .\n  python_files = test_*.py\n  python_classes = Test*\n  python_functions = test_*\n"},
      {"tox.ini", "[pytest]",
       "  testpaths = .\n  python_files = test_*.py\n  python_classes = Test*\n  python_functions = test_*\n"},
  };
  // Nearer directories are searched first, and in each one pyproject.toml, then setup.cfg, then
  // tox.ini. The first file with the section is the one the advice names.
  for (const std::string& at : upToWorkingDirectory(dir))
    for (const Place& p : kPlaces) {
      const std::string file = files::Join(at, p.file);
      if (!hasSectionLine(file, p.section)) continue;
      return Sprintf(
          "💡 pytest.ini not created: pytest takes its settings from %s, and a pytest.ini would hide them.\n"
          "   If the snapshot tests need more, add under %s there:\n%s",
          file, p.section, p.lines);
    }
  return "";
}

std::string jestSettingsAdvice(const std::string& dir) {
  for (const std::string& at : upToWorkingDirectory(dir)) {
    const std::string file = files::Join(at, "package.json");
    if (!hasJestKey(file)) continue;
    return Sprintf(
        "💡 jest.config.js not created: Jest takes its settings from the \"jest\" key of %s, and refuses a second\n"
        "   configuration. If the snapshot tests need more, add there:\n"
        "  \"preset\": \"ts-jest\",\n  \"testEnvironment\": \"node\"\n",
        file);
  }
  return "";
}

// Jest stops at more than one configuration file: any of its names counts.
bool hasJestConfig(const std::string& dir) {
  // jest.config.js is left out here because writeIfAbsent already leaves an existing one alone.
  for (std::string_view name : {"jest.config.ts", "jest.config.mjs", "jest.config.cjs", "jest.config.json"}) {
    auto at = beneath(files::Join(dir, name));
    // A name that cannot be placed under the root is skipped, not counted.
    if (!at) continue;
    auto st = at->first->Stat(at->second);
    // A file whose presence is unknown counts as a configuration, so none is written next to it.
    if (st || !st.error().Is(ErrorCode::kNotFound)) return true;
  }
  return false;
}

Result<void> initSnapshotDir(const std::string& testDir, std::string_view name) {
  auto at = beneath(files::Join(testDir, name));
  if (!at) return Fail(at.error());
  return at->first->MkdirAll(at->second);
}

}  // namespace

SnapshotGenerator NewSnapshotGenerator(std::shared_ptr<llm::Provider> provider, std::string model) {
  return SnapshotGenerator{std::move(provider), std::move(model)};
}

std::string getTestFilename(std::string_view sourcePath, const langdetect::Language& language) {
  const std::string ext = extension(sourcePath);
  const std::string base = baseName(sourcePath);
  // The stem is the last element less its extension, so "a.tsx" gives "a". A name without a dot
  // keeps its whole base.
  const std::string stem = base.substr(0, base.size() - ext.size());
  std::string name;
  // Examples: "src/x.py" in Python gives "src/test_x.py", and "x.rb" in Ruby gives "x_spec.rb". In
  // any other language "x.rs" gives "x_test.rs".
  if (language == "go") name = stem + "_test.go";
  else if (language == "typescript") name = stem + (sourcePath.ends_with(".tsx") ? ".test.tsx" : ".test.ts");
  else if (language == "python") name = "test_" + stem + ".py";
  else if (language == "ruby") name = stem + "_spec.rb";
  else name = stem + "_test" + ext;
  const std::string dir = dirName(sourcePath);
  return files::Clean(files::Join(dir, name));
}

std::string getLanguageInstructions(const langdetect::Language& language) {
  if (language == "go")
    return "Use cupaloy for Go snapshot testing.\n"
           "Tests should:\n"
           "- Import \"github.com/bradleyjkemp/cupaloy/v2\"\n"
           "- Use cupaloy.SnapshotT(t, actualOutput) for assertions\n"
           "- Use table-driven tests for multiple scenarios\n"
           "- Store snapshots in __snapshots__/";
  if (language == "typescript")
    return "Use Jest snapshot testing.\n"
           "Tests should:\n"
           "- Import from @testing-library/react for React components\n"
           "- Use expect(result).toMatchSnapshot()\n"
           "- Use expect(result).toMatchInlineSnapshot() for inline snapshots\n"
           "- Organize tests in describe() blocks\n"
           "- Store snapshots in __snapshots__/";
  if (language == "python")
    return "Use syrupy or pytest-snapshot for Python snapshot testing.\n"
           "Tests should:\n"
           "- Import the snapshot fixture from syrupy\n"
           "- Use assert result == snapshot\n"
           "- Use parametrized tests for multiple scenarios\n"
           "- Store snapshots in __snapshots__/";
  if (language == "ruby")
    return "Use rspec-snapshot or minitest-snapshots for Ruby.\n"
           "Tests should:\n"
           "- Use expect(result).to match_snapshot\n"
           "- Organize tests in context blocks\n"
           "- Store snapshots in spec/snapshots/";
  return "Use standard snapshot testing practices for the language.";
}

Result<std::string> initializeSnapshotInfra(const std::string& testDir, const langdetect::Language& language) {
  // Turns a finished directory or file step into empty advice, or passes its error on.
  auto none = [](Result<void> done) -> Result<std::string> {
    if (!done) return Fail(done.error());
    return std::string();
  };
  if (language == "go") return none(initSnapshotDir(testDir, "__snapshots__"));
  if (language == "ruby") return none(initSnapshotDir(testDir, "snapshots"));
  // Any other language gets neither a directory nor a configuration.
  if (language != "typescript" && language != "python") return std::string();
  // The snapshot directory is made before the configuration is looked at, so advice is never
  // returned without it.
  if (auto made = initSnapshotDir(testDir, "__snapshots__"); !made) return Fail(made.error());
  const std::string dir = configDir(testDir);
  if (language == "typescript") {
    // An existing Jest configuration under another name means nothing is written and no advice is
    // given.
    if (hasJestConfig(dir)) return std::string();
    if (std::string advice = jestSettingsAdvice(dir); !advice.empty()) return advice;
    return none(writeIfAbsent(files::Join(dir, "jest.config.js"), kJestConfig));
  }
  if (std::string advice = pytestSettingsAdvice(dir); !advice.empty()) return advice;
  return none(writeIfAbsent(files::Join(dir, "pytest.ini"), kPytestIni));
}

Result<SnapshotResult> SnapshotGenerator::GenerateTests(Context& ctx, const std::string& sourcePath) const {
  const langdetect::Language language = langdetect::DetectFromFilename(sourcePath);
  const std::string project = files::CurrentDir();
  const std::string asked = getTestFilename(sourcePath, language);
  auto source = tools::readProjectFile(project, sourcePath);
  // A directory that leads out refuses the read and the write; the write is
  // what is named.
  if (!source)
    if (auto checked = checkGeneratedTargets(project, asked); !checked) return Fail(checked.error());
  if (!source) return Failf("failed to read source file: %w", source.error());
  // This is reached only after a successful read, so the target check runs once on either path.
  if (auto checked = checkGeneratedTargets(project, asked); !checked) return Fail(checked.error());
  // A test file of the user's stays where it is, in the build: the snapshot
  // tests go beside it.
  auto target = chooseGeneratedTarget(project, asked, asked, "snapshot");
  if (!target) return Fail(target.error());
  const std::string& testPath = target->path;

  // The note on kept names is added only when the chosen target kept a file that is shown.
  auto reply = llm::Ask(ctx, *provider, model, kSnapshotSystemPrompt,
                        Sprintf("Generate snapshot tests for this code:\n\n"
                                "Language: %s\nFile: %s\n\n%s\n\n"
                                "Source code:\n%s\n\n"
                                "Generate comprehensive snapshot tests following best practices.\n"
                                "Return ONLY the test file content, no explanations.%s",
                                language, sourcePath, getLanguageInstructions(language), *source,
                                target->keptShown.empty() ? std::string() : keptNamesNote(project, asked)));
  if (!reply) return Fail(reply.error());
  // The answer is stripped of an opener from kSnapshotOpeners before it is written to the chosen
  // path.
  auto written = writeGenerated(
      *reply, project, testPath,
      [](std::string_view answer) { return extract::StripListedOpener(answer, extract::kSnapshotOpeners); }, notices,
      {}, target->keptShown);
  // A cut reply is refused as the answer it is, not as a write.
  if (!written && written.error().Is(answer::CutOff())) return Fail(written.error());
  if (!written) return Failf("failed to write test file: %w", written.error());
  SnapshotResult result;
  result.TestFile = testPath;
  // Backup is filled only when the write replaced a file and kept a copy.
  if (written->written.backedUp) result.Backup = written->written.backup;
  // The tooling is set up for the directory of the path actually written. Because it runs after
  // the write, a failure here leaves the test file in place.
  auto infra = initializeSnapshotInfra(dirName(testPath), language);
  if (!infra) return Failf("failed to initialize snapshot infrastructure: %w", infra.error());
  result.Advice = std::move(*infra);
  return result;
}

Result<std::string> SnapshotGenerator::Generate(Context& ctx, const std::string& sourcePath) const {
  auto result = GenerateTests(ctx, sourcePath);
  if (!result) return Fail(result.error());
  // Backup and Advice are dropped; only the test path is returned.
  return std::move(result->TestFile);
}

}  // namespace tarnvik::testgen
