/*
 * Asks the model for a Go wrapper that keeps a deprecated API working and for a Markdown migration
 * guide, and holds both as checked files before anything is written. AddDeprecation calls
 * generateWrapperCode and then generateMigrationGuide. Each of these reads what its target file
 * already holds, builds a compose step that keeps that content, and passes the request to
 * AskToHold. SaveCompatibilityFiles later commits the two held files, wrapper first.
 */
#include "internal/compat/compat.hpp"

#include <charconv>
#include <limits>

#include "internal/answer/answer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::compat {
namespace {

constexpr std::string_view kWrapperSystem =
    "You are a helpful assistant that generates backward compatibility wrapper code.";
constexpr std::string_view kGuideSystem = "You are a helpful assistant that writes clear migration guides.";

// Returned by calculateBreakingVersion whenever the first part of the version gives no number to
// increase.
constexpr std::string_view kNextMajor = "next major version";

constexpr std::string_view kWrapperFile = "compat/deprecated.go";

}  // namespace

// Example: oldAPI "Foo", newAPI "Bar" and version "v2" give "## Migrating from Foo to Bar (v2)".
// generateMigrationGuide places this above each new guide.
std::string migrationHeading(std::string_view oldAPI, std::string_view newAPI, std::string_view version) {
  return Sprintf("## Migrating from %s to %s (%s)", oldAPI, newAPI, version);
}

namespace {}  // namespace

CompatManager NewCompatManager(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir) {
  CompatManager m;
  m.provider = std::move(provider);
  m.model = std::move(model);
  m.workDir = std::move(workDir);
  return m;
}

// How the wrapper file is written: a new run adds to what earlier ones
// declared, never replaces it.
const tools::WriteOptions kWrapperWrite{.keepDeclarations = true};

std::string calculateBreakingVersion(std::string_view version) {
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return std::string(kNextMajor);
  const std::string_view major = version.substr(0, dot);
  size_t start = 0;
  while (start < major.size() && !base::IsDigit(major[start])) ++start;
  const std::string_view digits = major.substr(start);
  if (digits.empty()) return std::string(kNextMajor);
  for (char c : digits)
    if (!base::IsDigit(c)) return std::string(kNextMajor);
  long long number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Falls back when the digits do not parse, for example because they exceed long long, or when
  // they equal its maximum, so the increment below cannot overflow.
  if (ec != std::errc() || end != digits.data() + digits.size() || number == std::numeric_limits<long long>::max())
    return std::string(kNextMajor);
  return Sprintf("%s%d.0.0 (next major)", major.substr(0, start), number + 1);
}

Result<answer::HeldFile> CompatManager::generateWrapperCode(Context& ctx, const std::string& oldAPI,
                                                            const std::string& newAPI, const std::string& version,
                                                            const std::string& reason) const {
  answer::FileRequest req{
      .system = std::string(kWrapperSystem),
      .user = Sprintf("Generate backward compatibility wrapper code:\n\n"
                      "Old API: %s\nNew API: %s\nDeprecated in: %s\nReason: %s\n\n"
                      "Requirements:\n"
                      "1. Keep old API working\n"
                      "2. Add deprecation warnings/comments\n"
                      "3. Call new API internally\n"
                      "4. Include version information\n"
                      "5. Suggest migration path\n\n"
                      "Return ONLY the wrapper code with comments.",
                      oldAPI, newAPI, version, reason),
      .path = std::string(kWrapperFile),
      .extract = [](std::string_view answer) { return extract::ClosedBlockOrTaggedFence(answer, "go"); },
      .kind = tools::FileKind::kGo,
      .compose = {},
      // The wrappers of an earlier run stay.
      .write = kWrapperWrite};
  // An earlier run's wrappers stay: the new one is added to their file,
  // and the file as it will be is what the door checks.
  if (auto target = tools::projectTarget(workDir, req.path); !target) return Fail(target.error());
  // A missing file is not an error, and the wrapper then becomes the whole file. Any other read
  // failure ends the request before the model is asked.
  auto existing = tools::readProjectFile(workDir, req.path);
  if (!existing && !existing.error().Is(ErrorCode::kNotFound)) return Fail(existing.error());
  // A blank or whitespace-only file is treated like a missing one. The lambda refers to existing
  // by reference, so it is used only within the AskToHold call below.
  if (existing && !base::TrimSpace(*existing).empty())
    req.compose = [&](const std::string& code) { return tools::appendGoCode(*existing, code); };
  // Held, to be written with the guide once both are in hand.
  return answer::AskToHold(ctx, *provider, model, workDir, req);
}

Result<answer::HeldFile> CompatManager::generateMigrationGuide(Context& ctx, const std::string& oldAPI,
                                                               const std::string& newAPI, const std::string& version,
                                                               const std::string& reason) const {
  answer::FileRequest req{.system = std::string(kGuideSystem),
                          .user = Sprintf("Generate migration guide:\n\n"
                                          "From: %s\nTo: %s\nVersion: %s\nReason: %s\n\n"
                                          "Include:\n"
                                          "1. What changed and why\n"
                                          "2. Step-by-step migration\n"
                                          "3. Code examples (before/after)\n"
                                          "4. Timeline (deprecation to removal)\n"
                                          "5. Testing recommendations\n\n"
                                          "Format as Markdown.",
                                          oldAPI, newAPI, version, reason),
                          .path = "MIGRATION.md"};
  // The guide is a section of its own after what the file holds: the notes
  // the user keeps there and the guides of earlier runs stay.
  if (auto target = tools::projectTarget(workDir, req.path); !target) return Fail(target.error());
  auto existing = tools::readProjectFile(workDir, req.path);
  if (!existing && !existing.error().Is(ErrorCode::kNotFound)) return Fail(existing.error());
  // Every byte the file held stays; the section begins after a blank line.
  std::string before = existing ? std::move(*existing) : std::string();
  // Example: "notes" and "notes\n" both become "notes\n\n" before the heading. A missing or empty
  // file gets the heading at its very start.
  if (!before.empty() && !before.ends_with('\n')) before += '\n';
  if (!before.empty()) before += '\n';
  // before and the heading are captured by copy. The composed file is the old text, then the
  // heading, a blank line and the answered guide.
  req.compose = [before, heading = migrationHeading(oldAPI, newAPI, version)](const std::string& code) {
    return before + heading + "\n\n" + code;
  };
  return answer::AskToHold(ctx, *provider, model, workDir, req);
}

Result<CompatibilityReport> CompatManager::AddDeprecation(Context& ctx, const std::string& oldAPI,
                                                          const std::string& newAPI, const std::string& version,
                                                          const std::string& reason) {
  // A broken or empty wrapper would replace the files of an earlier run:
  // both answers are checked before either is written.
  auto wrapper = generateWrapperCode(ctx, oldAPI, newAPI, version, reason);
  if (!wrapper) return Failf("failed to generate wrapper: %w", wrapper.error());
  auto guide = generateMigrationGuide(ctx, oldAPI, newAPI, version, reason);
  if (!guide) return Failf("failed to generate migration guide: %w", guide.error());
  CompatibilityReport report;
  // File stays empty and Line stays 0. The entry records only the names, version, replacement and
  // reason.
  report.DeprecatedAPIs.push_back(DeprecatedAPI{oldAPI, version, "", 0, newAPI, reason});
  report.WrapperCode = wrapper->text();
  report.MigrationGuide = guide->code();
  // The held files move into the report only after text() and code() have been read from them.
  report.Wrapper = std::move(*wrapper);
  report.Guide = std::move(*guide);
  report.BreakingIn = calculateBreakingVersion(version);
  return report;
}

Result<void> CompatManager::SaveCompatibilityFiles(const CompatibilityReport& report) const {
  // Only AddDeprecation fills both held files, so any other report is refused before a target is
  // checked.
  if (!report.Wrapper || !report.Guide) return Fail("no checked wrapper and guide to save");
  // Both targets are checked first, so a refused guide leaves no new wrapper.
  for (const answer::HeldFile* held : {&*report.Wrapper, &*report.Guide})
    if (auto target = tools::projectTarget(workDir, held->path()); !target) return Fail(target.error());
  // Commits run wrapper first, so a failed guide commit can follow a wrapper that was already
  // written.
  for (const answer::HeldFile* held : {&*report.Wrapper, &*report.Guide})
    if (auto done = held->Commit(); !done) return Fail(done.error());
  return Ok();
}

}  // namespace tarnvik::compat
