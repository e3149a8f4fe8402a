#include "internal/testgen/testgen.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uuid.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/files/temp.hpp"
#include "internal/gosyntax/gosyntax.hpp"
#include "internal/ownfile/ownfile.hpp"
#include "internal/proc/proc.hpp"
#include "internal/testgen/paths.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::testgen {

namespace {

std::string goPrompt(std::string_view sourcePath, std::string_view content, std::string_view testPath) {
  return Sprintf(
      "Generate comprehensive unit tests for this Go file:\n\n"
      "File: %s\nContent:\n%s\n\n"
      "Requirements:\n"
      "1. Test ALL exported functions and methods\n"
      "2. Use table-driven tests where appropriate\n"
      "3. Include edge cases: nil inputs, empty values, boundaries\n"
      "4. Test both success and error paths\n"
      "5. Use testify/assert if it helps readability\n"
      "6. Follow Go testing conventions\n\n"
      "Generate ONLY the complete test file content, ready to save as %s.\n"
      "Include package declaration and all necessary imports.",
      sourcePath, content, testPath);
}

std::string pythonPrompt(std::string_view sourcePath, std::string_view content) {
  return Sprintf(
      "Generate comprehensive unit tests for this Python file:\n\n"
      "File: %s\nContent:\n%s\n\n"
      "Requirements:\n"
      "1. Use pytest\n"
      "2. Test all public functions and methods\n"
      "3. Include edge cases and error scenarios\n"
      "4. Use fixtures where appropriate\n"
      "5. Follow pytest conventions\n\n"
      "Generate ONLY the complete test file content.",
      sourcePath, content);
}

std::string typescriptPrompt(std::string_view sourcePath, std::string_view content) {
  return Sprintf(
      "Generate comprehensive unit tests for this TypeScript/JavaScript file:\n\n"
      "File: %s\nContent:\n%s\n\n"
      "Requirements:\n"
      "1. Test all exported functions and classes\n"
      "2. Use Jest or your testing framework\n"
      "3. Include edge cases and error scenarios\n"
      "4. Mock external dependencies\n"
      "5. Follow TypeScript/Jest best practices\n\n"
      "Generate ONLY the complete test file content.",
      sourcePath, content);
}

// The package directory go is given for a test file: a relative one must
// start with "./" to be read as a directory, not an import path.
std::string goPackageDir(const std::string& testPath) {
  const std::string dir = files::Clean(dirName(testPath));
  if (dir.starts_with('/') || dir == "." || dir == ".." || dir.starts_with("../")) return dir;
  return "./" + dir;
}

// What a failed check said: its output, else why it could not run.
bool checked(const proc::Outcome& o, std::string* said) {
  if (o.ok()) return true;
  if (said) *said = base::TrimSpace(o.combined).empty() ? o.error.message() : o.combined;
  return false;
}

// A file named on the tsc command line is checked with the compiler's
// defaults and the project's tsconfig.json ignored, so a test the project
// accepts could be reported broken. A configuration beside it that extends
// the project's and names only the test file checks it with the project's
// settings (and type roots, which are looked up from the configuration's
// folder) without checking the rest of the project.
bool validateWithTsconfig(const std::string& workDir, const std::string& testPath, std::string* said) {
  // Written beneath the project like any project file, under a name taken
  // by the write itself: a file there already is never the scratch file.
  auto root = files::Root::Open(workDir);
  if (!root) return false;
  const nlohmann::json config = {
      {"extends", "./tsconfig.json"},
      {"files", {files::Join(workDir, testPath)}},
      {"include", nlohmann::json::array()},
  };
  auto rel = (*root)->WriteNew(
      "", [](int n) { return n <= 16 ? ".tarnvik-tsconfig-" + base::NewUUIDv4().substr(0, 8) + ".json" : ""; },
      config.dump(), files::kFileMode);
  if (!rel) return false;
  const std::string name = files::Join((*root)->Path(), *rel);
  // tsc may run for long: the file goes at the end and on an interrupt.
  const files::Temporary scratch = files::Temporary::Adopt(name);
  proc::Command cmd;
  cmd.dir = workDir;
  cmd.args = {"tsc", "--noEmit", "-p", name};
  cmd.merge_stderr = true;
  return checked(proc::Run(cmd), said);
}

// The first lines of a checker's output, each on a line of its own below
// the message that quotes them.
std::string firstLines(std::string_view said) {
  constexpr size_t kLines = 10;
  std::string out;
  size_t n = 0;
  for (std::string_view line : base::SplitLines(base::TrimSpace(said))) {
    if (n++ == kLines) {
      out += "\n      ...";
      break;
    }
    out += "\n      ";
    out += base::TrimRightSpace(line);
  }
  return out;
}

}  // namespace

bool Validator::Validate(const std::string& testPath, std::string* said) const {
  proc::Command cmd;
  cmd.dir = workDir;
  cmd.merge_stderr = true;
  if (language == "go") {
    cmd.args = {"go", "test", "-c", "-o", "/dev/null", "-tags", "integration", goPackageDir(testPath)};
  } else if (language == "typescript") {
    const std::string project = files::Join(workDir, "tsconfig.json");
    if (files::Exists(project)) return validateWithTsconfig(workDir, testPath, said);
    cmd.args = {"tsc", "--noEmit", files::Join(workDir, testPath)};
  } else if (language == "python") {
    cmd.args = {"python", "-m", "py_compile", files::Join(workDir, testPath)};
  } else {
    return true;
  }
  return checked(proc::Run(cmd), said);
}

Validator NewValidator(std::string workDir, langdetect::Language language) {
  return Validator{std::move(workDir), std::move(language)};
}

Result<TestGenerator> NewTestGenerator(std::shared_ptr<llm::Provider> provider, std::string model,
                                       std::string workDir) {
  langdetect::Language language = langdetect::DetectLanguage(workDir);
  if (language == "unknown") language = "go";
  TestGenerator g;
  g.queryAgent = agents::NewQuery(provider, workDir, model);
  g.provider = std::move(provider);
  g.model = std::move(model);
  g.workDir = std::move(workDir);
  g.language = std::move(language);
  return g;
}

std::string TestGenerator::getTestFilePath(std::string_view sourcePath) const {
  const std::string path(sourcePath);
  const std::string ext = extension(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  if (language == "go") return stem + "_test.go";
  if (language == "typescript") return stem + (ext == ".js" || ext == ".jsx" ? ".test.js" : ".test.ts");
  if (language == "python") return files::Clean(dirName(path) + "/test_" + baseName(path));
  if (language == "ruby") return replaceFirst(stem, "/lib/", "/spec/") + "_spec.rb";
  if (language == "elixir") return replaceFirst(path, "/lib/", "/test/");
  return stem + "_test" + ext;
}

std::string TestGenerator::buildUnitTestPrompt(std::string_view sourcePath, std::string_view content,
                                               std::string_view testPath) const {
  if (language == "go") return goPrompt(sourcePath, content, testPath);
  if (language == "python") return pythonPrompt(sourcePath, content);
  if (language == "typescript") return typescriptPrompt(sourcePath, content);
  return Sprintf("Generate unit tests for: %s\n\n%s", sourcePath, content);
}

TestGenerator::Generated TestGenerator::GenerateUnitTests(Context& ctx, const std::string& sourcePath) const {
  Generated g;
  g.result.SourceFile = sourcePath;
  auto fail = [&g](Error err) {
    g.result.Error = err;
    g.error = std::move(err);
    return g;
  };

  // An absolute path inside the project is that project path (the test goes
  // beside it). One from the top of the file system names the project's
  // file of that path from the project's top when there is one; any other
  // names none of the project's files.
  std::string source = sourcePath;
  // Where the test goes below the project: the test path of the source as
  // spelled (lib/ maps to spec/ only after a "/"), taken below the project
  // as the source was.
  std::string relative = getTestFilePath(sourcePath);
  while (relative.starts_with('/')) relative.erase(0, 1);
  if (sourcePath.starts_with('/')) {
    auto root = files::Root::Open(workDir);
    if (!root) return fail(Errorf("failed to read source file: %w", root.error()));
    auto rel = (*root)->Relative(sourcePath);
    if (rel) {
      auto test = (*root)->Relative(getTestFilePath(sourcePath));
      relative = test ? *test : getTestFilePath(*rel);
    } else {
      rel = (*root)->Relative(sourcePath, /*reroot=*/true);
      if (!rel || !(*root)->Stat(*rel))
        return fail(Errorf("failed to read source file: %s is outside the project", sourcePath));
    }
    source = *rel;
  }
  const std::string sourceReal = files::Join(workDir, source);
  auto content = tools::readProjectFile(workDir, source);
  if (!content) {
    // A directory that leads out refuses the read and the write; the write
    // is what is named.
    if (auto checked = checkGeneratedTargets(workDir, relative); !checked) return fail(checked.error());
    return fail(Errorf("failed to read source file: %w", content.error()));
  }

  g.result.TestFile = getTestFilePath(sourcePath);
  const std::string testReal = files::Join(workDir, relative);
  if (files::Clean(testReal) == files::Clean(sourceReal))
    return fail(Errorf("test file %s would replace its source file", g.result.TestFile));
  // A test file (or its backup) that would land outside the project, or is
  // no regular file, is refused before the model is asked.
  if (auto checked = checkGeneratedTargets(workDir, relative); !checked) return fail(checked.error());

  // A test file of the user's stays where it is: the tests go beside it.
  auto target = chooseGeneratedTarget(workDir, relative, g.result.TestFile, "gen");
  if (!target) return fail(target.error());
  const std::string keptRelative = relative;
  relative = target->path;
  g.result.TestFile = target->shown;

  const std::string prompt =
      buildUnitTestPrompt(sourcePath, *content, g.result.TestFile) +
      (target->keptShown.empty() ? "" : keptNamesNote(workDir, files::Join(workDir, keptRelative)));
  auto reply = queryAgent.ExecuteReply(ctx, {llm::UserMessage(prompt)});
  if (!reply) return fail(Errorf("LLM failed to generate tests: %w", reply.error()));
  auto written = writeGenerated(
      *reply, workDir, relative,
      [](std::string_view answer) { return extract::DropFenceLines(extract::FirstFencedBlockOrEmpty(answer)); },
      notices, g.result.TestFile, target->keptShown);
  if (!written) {
    // A cut reply is refused as the answer it is, not as a write.
    if (written.error().Is(answer::CutOff())) return fail(written.error());
    return fail(Errorf("failed to write test file: %w", written.error()));
  }
  g.result.TestContent = std::move(written->code);

  std::string said;
  g.result.Valid = NewValidator(workDir, language).Validate(relative, &said);
  // The compiler's first lines tell a broken test from a project that does
  // not build here (a dependency not to be had offline, an old toolchain).
  if (!g.result.Valid) g.result.Error = Errorf("generated test does not compile:%s", firstLines(said));
  return g;
}

Result<void> checkGeneratedTargets(const std::string& projectDir, const std::string& path) {
  for (const std::string& target : {path, path + ".bak"})
    if (auto checked = tools::projectTarget(projectDir, target); !checked)
      return Failf("failed to write test file: %w", checked.error());
  return Ok();
}

Result<GeneratedTarget> chooseGeneratedTarget(const std::string& projectDir, const std::string& path,
                                              std::string_view shown, std::string_view word) {
  auto target = ownfile::Choose(projectDir, path, [&](int n) { return ownfile::Beside(path, word, n); });
  if (!target) return Failf("failed to write test file: %w", target.error());
  GeneratedTarget out{target->path, std::string(shown.empty() ? std::string_view(path) : shown), ""};
  if (target->n == 0) return out;
  out.keptShown = std::move(out.shown);
  out.shown = ownfile::Beside(out.keptShown, word, target->n);
  // The new name is checked as the asked one was, before the model is asked.
  if (auto checked = checkGeneratedTargets(projectDir, out.path); !checked) return Fail(checked.error());
  return out;
}

std::string keptNamesNote(const std::string& projectDir, const std::string& keptPath) {
  if (!keptPath.ends_with(".go")) return "";
  auto source = tools::readProjectFile(projectDir, keptPath);
  if (!source) return "";
  auto tree = gosyntax::Parse(std::move(*source));
  if (!tree) return "";
  const std::vector<std::string> names = gosyntax::TopLevelNames(*tree);
  if (names.empty()) return "";
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return Sprintf("\n\nThe package keeps its tests in %s, compiled with this file: declare none of their names (%s).",
                 baseName(keptPath), list);
}

Result<answer::FileResult> writeGenerated(const llm::ChatResponse& reply, const std::string& projectDir,
                                          const std::string& path,
                                          const std::function<std::string(std::string_view)>& extract,
                                          std::ostream* notices, std::string_view shown, std::string_view keptShown) {
  answer::FileRequest req{.path = path,
                          .extract = extract,
                          .compose = [&path](const std::string& code) { return ownfile::WithHeader(code, path); },
                          .write = {.backupSuffix = ".bak"}};
  auto written = answer::FileFromReply(reply, projectDir, req);
  if (!written) return Fail(written.error());
  const std::string name(shown.empty() ? std::string_view(path) : shown);
  // The backup's name as the user knows the file: an earlier backup keeps
  // its name, so this one may be "<name>.bak.1".
  const std::string suffix = written->written.backup.substr(std::min(path.size(), written->written.backup.size()));
  if (written->written.backedUp && notices) *notices << Sprintf("💾 Kept the existing %s as %s%s\n", name, name, suffix);
  if (!keptShown.empty() && notices) *notices << ownfile::KeptNotice(keptShown, name);
  return written;
}

}  // namespace tarnvik::testgen
