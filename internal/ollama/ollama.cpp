/*
 * Answers whether a model is on the local Ollama server and installs one with the ollama program.
 * IsInstalledAt makes one GetTags request, which sends GET /api/tags under kTagsTimeout. It
 * rejects any status other than 200, decodes the body with DecodeTags, and matches the name
 * against each listed model. PullAttached runs the pull on this process's terminal. Install runs
 * it with stdout cut into pieces of at most kPieceBytes for the progress callback.
 */
#include "internal/ollama/ollama.hpp"

#include <cstdlib>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::ollama {
namespace {

// Progress pieces stay small so a callback that prints them keeps up with
// the pull.
constexpr size_t kPieceBytes = 1024;

}  // namespace

Result<InstalledModelsResponse> DecodeTags(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  InstalledModelsResponse out;
  // A JSON null body decodes to no models with listed still false, the same as an object lacking
  // "models".
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(base::TypeError("object", *parsed));
  auto models = parsed->find("models");
  if (models == parsed->end() || models->is_null()) return out;
  if (!models->is_array()) return Fail(base::FieldTypeError("models", "list", *models));
  out.listed = true;
  for (const base::json& m : *models) {
    InstalledModel im;
    // A null entry is kept as an empty InstalledModel, so entries stay in step with the server's
    // list.
    if (!m.is_null()) {
      if (!m.is_object()) return Fail(base::FieldTypeError("models", "object", m));
      // Every ReadField in the braced list runs before the loop looks at results, and the loop
      // then returns the first failure in field order.
      for (auto r :
           {base::ReadField(m, "name", "models.name", im.Name), base::ReadField(m, "model", "models.model", im.Model),
            base::ReadField(m, "size", "models.size", im.Size),
            base::ReadField(m, "digest", "models.digest", im.Digest)})
        if (!r) return Fail(r.error());
      if (auto d = m.find("details"); d != m.end() && !d->is_null()) {
        if (!d->is_object()) return Fail(base::FieldTypeError("models.details", "object", *d));
        for (auto r : {base::ReadField(*d, "family", "models.details.family", im.Details.Family),
                       base::ReadField(*d, "parameter_size", "models.details.parameter_size", im.Details.ParameterSize),
                       base::ReadField(*d, "format", "models.details.format", im.Details.Format)})
          if (!r) return Fail(r.error());
      }
    }
    out.Models.push_back(std::move(im));
  }
  return out;
}

std::string BaseURL() {
  const char* v = std::getenv("TARNVIK_OLLAMA_URL");
  // An empty TARNVIK_OLLAMA_URL counts as unset and falls back to the default.
  return v && *v ? std::string(v) : std::string(kDefaultBaseURL);
}

Result<bool> IsInstalled(std::string_view name) { return IsInstalledAt(BaseURL(), name); }

Result<TagsAnswer> GetTags(std::string_view base_url) {
  httpclient::Request req;
  req.url = std::string(base_url) + "/api/tags";
  req.timeout = kTagsTimeout;
  auto resp = httpclient::Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  return TagsAnswer{resp->status, std::move(resp->body)};
}

Result<bool> IsInstalledAt(std::string_view base_url, std::string_view name) {
  // Checked before any request, so an empty name never reaches the server.
  if (name.empty()) return Fail("model name cannot be empty");
  auto resp = GetTags(base_url);
  if (!resp) return Failf("ollama not running or not accessible: %w", resp.error());
  if (resp->status != 200) return Fail("ollama API returned status " + std::to_string(resp->status));
  auto tags = DecodeTags(resp->body);
  if (!tags) return Fail(tags.error());
  for (const InstalledModel& m : tags->Models) {
    if (m.Name == name) return true;
    // Matching is case-sensitive and needs ':' right after the name. "llama3" matches "llama3:8b"
    // but not "llama3.1:8b" or "llama3-gradient:latest", and "llama3:8b" does not match
    // "llama3:8b-q4".
    if (m.Name.size() > name.size() && m.Name.starts_with(name) && m.Name[name.size()] == ':') return true;
  }
  return false;
}

Result<void> PullAttached(std::string_view name) {
  proc::Outcome pulled =
      proc::Run({.args = {"ollama", "pull", std::string(name)}, .output = proc::OutputMode::kTerminal});
  if (!pulled.ok()) return Fail(pulled.error);
  return Ok();
}

Result<void> Install(std::string_view name, const ProgressFunc& progress) {
  proc::Command cmd;
  cmd.args = {"ollama", "pull", std::string(name)};
  if (progress) {
    // Stderr data is ignored here. Stdout data is cut into kPieceBytes slices, so 2500 bytes
    // arrive as 1024, 1024 and 452.
    cmd.on_data = [&](std::string_view data, proc::Stream from) {
      if (from != proc::Stream::kStdout) return;
      for (size_t at = 0; at < data.size(); at += kPieceBytes) progress(data.substr(at, kPieceBytes));
    };
  }
  // Looked up first so that a missing program reads as a start failure, not
  // as a failed pull.
  if (auto found = proc::LookPath("ollama"); !found) return Failf("failed to start ollama pull: %w", found.error());
  proc::Outcome out = proc::Run(cmd);
  if (out.ok()) return Ok();
  const std::string& msg = out.error.message();
  // Only a run that never produced an exit code, with an exec-style message, counts as a start
  // failure; a nonzero exit is a failed pull.
  if (out.exit_code < 0 && (msg.starts_with("fork/exec") || msg.starts_with("exec:")))
    return Failf("failed to start ollama pull: %w", out.error);
  return Failf("ollama pull failed: %w", out.error);
}

}  // namespace tarnvik::ollama
