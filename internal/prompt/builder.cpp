/*
 * Assembles a system prompt from a system text file, a profile file, memory for the language and
 * built-in skill guides. SkillsLoader finds embedded guides by language keyword, by name, or by
 * keywords found anywhere in the task text. BuildSystemPrompt collects the language guide, then
 * the task guides, then the production-ready guide for autonomous or do modes. It joins these
 * under one skills heading and frames everything with fixed headings and a session summary. An
 * unreadable file, a null store, an absent loader or an unknown guide each contributes nothing
 * rather than an error.
 */
#include "internal/prompt/builder.hpp"

#include <set>
#include <span>
#include <utility>

#include "internal/base/embedded.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::prompt {

std::span<const base::EmbeddedFile> embeddedSkills();

namespace {

struct Keyword {
  std::string_view key;
  std::string_view guide;
};

// Compared whole against the lowercased language, so "golang" gives go.md but "go1" gives nothing;
// several keys share one guide.
constexpr Keyword kLanguages[] = {
    {"go", "go.md"},         {"golang", "go.md"},
    {"elixir", "elixir.md"}, {"ex", "elixir.md"},
    {"ruby", "ruby.md"},     {"rb", "ruby.md"},
    {"rails", "rails.md"},   {"python", "python.md"},
    {"py", "python.md"},     {"typescript", "typescript.md"},
    {"ts", "typescript.md"}, {"javascript", "javascript.md"},
    {"js", "javascript.md"}, {"rust", "rust.md"},
    {"rs", "rust.md"},
};

// Grouped by guide, so walking the keywords in order takes the guides in
// table order and a prompt is the same on every run.
constexpr Keyword kProduct[] = {
    {"component", "design-system.md"},
    {"ui", "design-system.md"},
    {"frontend", "design-system.md"},
    {"button", "design-system.md"},
    {"form", "design-system.md"},
    {"modal", "design-system.md"},
    {"storybook", "design-system.md"},
    {"design", "design-system.md"},
    {"css", "design-system.md"},
    {"styled", "design-system.md"},
    {"tracking", "product-metrics.md"},
    {"analytics", "product-metrics.md"},
    {"metrics", "product-metrics.md"},
    {"pixel", "product-metrics.md"},
    {"gtag", "product-metrics.md"},
    {"ga4", "product-metrics.md"},
    {"utm", "product-metrics.md"},
    {"conversion", "product-metrics.md"},
    {"funnel", "product-metrics.md"},
    {"production", "production-ready.md"},
    {"deploy", "production-ready.md"},
    {"error", "production-ready.md"},
    {"health", "production-ready.md"},
    {"feature flag", "production-ready.md"},
    {"circuit", "production-ready.md"},
    {"retry", "production-ready.md"},
    {"timeout", "production-ready.md"},
    {"logging", "production-ready.md"},
    {"observability", "production-ready.md"},
    {"test", "qa-automation.md"},
    {"e2e", "qa-automation.md"},
    {"playwright", "qa-automation.md"},
    {"cypress", "qa-automation.md"},
    {"selenium", "qa-automation.md"},
    {"a11y", "qa-automation.md"},
    {"accessibility", "qa-automation.md"},
    {"visual", "qa-automation.md"},
    {"screenshot", "qa-automation.md"},
    {"security", "security.md"},
    {"auth", "security.md"},
    {"authentication", "security.md"},
    {"authorization", "security.md"},
    {"owasp", "security.md"},
    {"xss", "security.md"},
    {"csrf", "security.md"},
    {"injection", "security.md"},
    {"sanitize", "security.md"},
    {"validate", "security.md"},
    {"password", "security.md"},
    {"token", "security.md"},
    {"jwt", "security.md"},
    {"devops", "devops.md"},
    {"docker", "devops.md"},
    {"dockerfile", "devops.md"},
    {"kubernetes", "devops.md"},
    {"k8s", "devops.md"},
    {"helm", "devops.md"},
    {"terraform", "devops.md"},
    {"ci/cd", "devops.md"},
    {"pipeline", "devops.md"},
    {"github actions", "devops.md"},
    {"sysops", "sysops.md"},
    {"bash", "sysops.md"},
    {"shell", "sysops.md"},
    {"linux", "sysops.md"},
    {"systemd", "sysops.md"},
    {"cron", "sysops.md"},
    {"ssh", "sysops.md"},
    {"firewall", "sysops.md"},
    {"nginx", "sysops.md"},
    {"secops", "secops.md"},
    {"vulnerability", "secops.md"},
    {"incident", "secops.md"},
    {"waf", "secops.md"},
    {"siem", "secops.md"},
    {"audit", "secops.md"},
    {"compliance", "secops.md"},
    {"mlops", "mlops.md"},
    {"ml", "mlops.md"},
    {"model", "mlops.md"},
    {"training", "mlops.md"},
    {"inference", "mlops.md"},
    {"mlflow", "mlops.md"},
    {"experiment", "mlops.md"},
    {"feature store", "mlops.md"},
};
// Holds the table at exactly 85 keywords; adding or removing one means updating this count.
static_assert(std::size(kProduct) == 85);

// Searched after kProduct, so workflow guides follow the product guides in a prompt.
constexpr Keyword kWorkflow[] = {
    {"tdd", "tdd-bug-fix.md"},    {"bug", "tdd-bug-fix.md"},   {"fix", "tdd-bug-fix.md"},
    {"review", "code-review.md"}, {"commit", "git-commit.md"}, {"git", "git-commit.md"},
};

// A file's whole text; empty on any error.
std::string mustReadFile(const std::string& path) {
  // Any failure of this bounded read yields an empty section in the prompt.
  auto data = files::ReadRegularFile(path, files::kStateFileLimit);
  return data ? std::move(*data) : std::string();
}

// A built-in guide's text by its path ("skills/go.md"); empty when absent.
std::string loadEmbeddedSkill(std::string_view path) {
  const base::EmbeddedFile* f = base::FindEmbedded(embeddedSkills(), path);
  return f ? std::string(f->data) : std::string();
}

// Whether an entry already carries the guide: both long enough and their
// first 100 bytes alike.
bool holds(const std::string& entry, const std::string& guide) {
  constexpr size_t kPrefix = 100;
  // Entry must exceed 100 bytes and the guide must have at least 100, so guides shorter than 100
  // bytes are never treated as held.
  return entry.size() > kPrefix && guide.size() >= kPrefix && entry.compare(0, kPrefix, guide, 0, kPrefix) == 0;
}

}  // namespace

std::string SkillsLoader::LoadForLanguage(std::string_view language) const {
  // The first matching key wins; "RS" lowercases to "rs" and gives rust.md.
  const std::string key = base::ToLower(language);
  for (const Keyword& k : kLanguages)
    if (k.key == key) return loadEmbeddedSkill(std::string("skills/") + std::string(k.guide));
  return {};
}

std::string SkillsLoader::LoadByName(std::string_view name) const {
  // ".md" is tried appended first and then the name as given, so "security" and "security.md" find
  // the same guide.
  std::string text = loadEmbeddedSkill(std::string("skills/") + std::string(name) + ".md");
  if (!text.empty()) return text;
  return loadEmbeddedSkill(std::string("skills/") + std::string(name));
}

std::vector<std::string> SkillsLoader::LoadProductSkillsForTask(std::string_view task) const {
  std::vector<std::string> out;
  if (task.empty()) return out;
  const std::string lowered = base::ToLower(task);
  // Guides already added: one matched by several keywords, such as "auth" and "token", enters
  // once, at the place of its first match.
  std::set<std::string_view> taken;
  for (std::span<const Keyword> table : {std::span<const Keyword>(kProduct), std::span<const Keyword>(kWorkflow)}) {
    for (const Keyword& k : table) {
      // This is a plain substring search, so "ml" also matches inside "html" and "form" inside
      // "platform".
      if (taken.contains(k.guide) || lowered.find(k.key) == std::string::npos) continue;
      std::string text = loadEmbeddedSkill(std::string("skills/") + std::string(k.guide));
      // A guide absent from the embedded set is not marked as taken, so its later keywords repeat
      // the lookup.
      if (text.empty()) continue;
      out.push_back(std::move(text));
      taken.insert(k.guide);
    }
  }
  return out;
}

std::string Builder::BuildSystemPrompt(std::string_view language, std::string_view mode, std::string_view hint,
                                       std::string_view task) const {
  const std::string system_text = mustReadFile(SystemPath);
  const std::string profile_text = mustReadFile(ProfilePath);
  // With a null Store the memory section is empty.
  const std::string memory_text = Store ? Store->LastRelevant(language) : std::string();

  std::vector<std::string> entries;
  if (SkillsLoader) {
    if (!language.empty()) {
      // A found guide gets a heading, e.g. "## Language: go" followed by a blank line and the
      // guide.
      if (std::string guide = SkillsLoader->LoadForLanguage(language); !guide.empty())
        entries.push_back(Sprintf("## Language: %s\n\n%s", language, guide));
    }
    for (std::string& guide : SkillsLoader->LoadProductSkillsForTask(task)) entries.push_back(std::move(guide));
    // Production-ready is added only in these two modes, and only when no entry already starts
    // with its first 100 bytes, as happens when a task keyword such as "deploy" has loaded it.
    if (mode == "autonomous" || mode == "do") {
      std::string guide = SkillsLoader->LoadByName("production-ready");
      bool held = false;
      for (const std::string& e : entries) held = held || holds(e, guide);
      if (!guide.empty() && !held) entries.push_back(std::move(guide));
    }
  }

  std::string skills;
  if (!entries.empty()) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Separators go only between entries, so a single entry gets none.
      if (i > 0) joined += "\n\n---\n\n";
      joined += entries[i];
    }
    // The skills block exists only when some entry was found; otherwise the memory section leads
    // straight into the session context.
    skills = "\n---\n\n# Product Engineering Skills\n\n" + joined + "\n";
  }

  std::string out;
  // The extra 256 bytes cover the fixed headings; long session fields can still outgrow the
  // reservation, which only costs a reallocation.
  out.reserve(system_text.size() + profile_text.size() + memory_text.size() + skills.size() + 256);
  out += system_text;
  out += "\n\n---\n\n# Tarnvik Profile (YAML)\n\n";
  out += profile_text;
  out += "\n\n---\n\n# Relevant Memory\n\n";
  out += memory_text;
  out += "\n";
  out += skills;
  out += "\n---\n\n# Current Session Context\n\n";
  // Fields appear in the order language, mode, task, hint, which differs from the parameter order.
  out += Sprintf("Language: %s\nMode: %s\nTask: %s\nHint: %s\n", language, mode, task, hint);
  return out;
}

// A null store yields a builder without memory.
Builder NewDefaultBuilder(std::shared_ptr<const MemoryStore> store) {
  Builder b;
  b.ProfilePath = files::UserPathOrLocal("profile.yaml");
  b.SystemPath = files::UserPathOrLocal("system_prompt.md");
  b.Store = std::move(store);
  b.SkillsLoader = prompt::SkillsLoader{};
  return b;
}

// Moves the store into a new shared object that the builder then holds.
Builder NewDefaultBuilder(memory::JSONLMemStore store) {
  return NewDefaultBuilder(std::make_shared<const memory::JSONLMemStore>(std::move(store)));
}

}  // namespace tarnvik::prompt
