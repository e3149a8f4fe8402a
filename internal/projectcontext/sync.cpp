// The texts handed to other tools: the integration files `context sync`
// writes, with the record of what it wrote, and the exports.

#include <optional>

#include <openssl/evp.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/proc/proc.hpp"
#include "internal/projectcontext/inproject.hpp"
#include "internal/projectcontext/projectcontext.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::projectcontext {
namespace {

// A path of config.yml names a place under the project root, also when it
// is written from the top: "/WARP-rules.md" is WARP-rules.md there, as a
// join of the root and the path makes it.
std::string underRoot(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  const std::string clean = files::Clean(path);
  return clean == "/" ? std::string(".") : clean.substr(1);
}

// The files `context sync` wrote, each with the digest of what it put
// there. A rule_path or doc_path comes with the repository and may name any
// file of the project (.env, main.go): sync makes a new file, or replaces
// one that still holds what sync last wrote into it, and no other. The
// record is the user's own, in the state directory: one that travelled with
// the repository could vouch for any file.
constexpr std::string_view kSyncRecord = "context_sync.json";

std::string digestOf(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string syncedDigest(const std::string& key) {
  auto path = files::RequireUserPath(kSyncRecord);
  if (!path) return "";
  auto text = files::ReadRegularFile(*path, files::kStateFileLimit);
  if (!text) return "";
  auto record = base::ParseJSON(*text);
  if (!record || !record->is_object()) return "";
  auto it = record->find(key);
  return it != record->end() && it->is_string() ? it->get<std::string>() : "";
}

void recordSynced(const std::string& key, const std::string& digest) {
  auto path = files::RequireUserPath(kSyncRecord);
  if (!path) return;
  if (!files::MkdirAll(files::UserDir(), files::kDirMode)) return;
  (void)files::Update(
      *path,
      [&](Result<std::string> current) -> Result<std::optional<std::string>> {
        base::json record = base::json::object();
        if (current) {
          auto parsed = base::ParseJSON(*current);
          if (parsed && parsed->is_object()) record = std::move(*parsed);
        } else if (!current.error().Is(ErrorCode::kNotFound)) {
          return Fail(current.error());
        }
        record[key] = digest;
        return std::optional<std::string>(base::MarshalIndentJSON(record, 2));
      },
      files::kSecretMode);
}

// Writes text as the integration file at path under the project root: a
// new file, or one sync wrote and nobody changed since.
Result<void> writeSynced(const std::string& root, std::string_view path, std::string_view text) {
  auto handle = files::Root::Open(root);
  if (!handle) return Fail(handle.error());
  auto inside = (*handle)->Relative(path);
  if (!inside) return writeInProject(root, path, text);  // refused there, in its words
  const std::string key = files::Join((*handle)->Real(), *inside);
  auto existing = (*handle)->Stat(*inside);
  if (existing) {
    auto before = tools::readProjectFileNoLinks(root, path);
    if (!before) return Fail(before.error());
    // The same text is no loss whoever wrote it.
    if (*before != text && digestOf(*before) != syncedDigest(key))
      return Failf("refusing to replace %s: it is not a file context sync wrote", std::string(path));
  } else if (!existing.error().Is(ErrorCode::kNotFound)) {
    return writeInProject(root, path, text);
  }
  if (auto written = writeInProject(root, path, text); !written) return written;
  recordSynced(key, digestOf(text));
  return Ok();
}

Result<void> syncToWarp(const std::string& tarnvik_dir, const std::string& root,
                        const config::ContextConfig& settings) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next"});
  if (!content) return Fail(content.error());
  return writeSynced(root, underRoot(settings.integrations.warp.rule_path), *content);
}

Result<void> syncToCursor(const std::string& tarnvik_dir, const std::string& root,
                          const config::ContextConfig& settings) {
  const std::string dir = underRoot(settings.integrations.cursor.doc_path);
  if (auto inside = tools::projectDirectory(root, dir); !inside) return Fail(inside.error());
  for (const ContextType& t : kContextTypes) {
    auto text = readContext(tarnvik_dir, t.file);
    if (!text) return Fail(text.error());
    if (auto written = writeSynced(root, files::Join(dir, t.file), *text); !written) return written;
  }
  return Ok();
}

}  // namespace

Result<config::ContextConfig> loadContextConfig(const std::string& tarnvik_dir) {
  auto text = tools::readProjectFile(projectRoot(tarnvik_dir), ".tarnvik/config.yml");
  if (!text) return Failf("failed to read config: %w", text.error());
  auto settings = config::DecodeContextConfig(*text);
  if (!settings) return Failf("failed to parse config: %w", settings.error());
  return settings;
}

int SyncReport::synced() const {
  int n = 0;
  for (const IntegrationSync* s : {&warp, &cursor})
    if (s->enabled && !s->error) ++n;
  return n;
}

SyncReport syncIntegrations(const std::string& tarnvik_dir, const config::ContextConfig& settings) {
  const std::string root = projectRoot(tarnvik_dir);
  SyncReport report;
  if (settings.integrations.warp.enabled) {
    report.warp.enabled = true;
    if (auto done = syncToWarp(tarnvik_dir, root, settings); !done) report.warp.error = done.error();
  }
  if (settings.integrations.cursor.enabled) {
    report.cursor.enabled = true;
    if (auto done = syncToCursor(tarnvik_dir, root, settings); !done) report.cursor.error = done.error();
  }
  return report;
}

Result<std::string> exportForWarp(const std::string& tarnvik_dir) {
  return buildContextContent(tarnvik_dir, {"shared", "next"});
}

Result<std::string> exportForCursor(const std::string& tarnvik_dir) {
  return buildContextContent(tarnvik_dir, {"shared", "next", "roadmap"});
}

Result<size_t> exportToClipboard(const std::string& tarnvik_dir) {
  auto content = buildContextContent(tarnvik_dir, {"shared", "next"});
  if (!content) return Fail(content.error());
  proc::Command copy{.args = {"pbcopy"}, .stdin_text = *content};
  const proc::Outcome done = proc::Run(copy);
  if (!done.ok()) return Failf("failed to copy to clipboard (pbcopy not available): %w", done.error);
  return content->size();
}

}  // namespace tarnvik::projectcontext
