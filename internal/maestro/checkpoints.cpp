#include "internal/maestro/checkpoints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <openssl/evp.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
#include "internal/files/walk.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::maestro {
namespace {

std::string hexDigest(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexDigest(md, len);
}

// Reads a file whole together with its permission bits.
Result<std::pair<std::string, mode_t>> readWithMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  auto data = files::ReadFile(path);
  if (!data) return Fail(data.error());
  return std::pair{std::move(*data), static_cast<mode_t>(st.st_mode & 0777)};
}

bool isDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPlainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

base::ordered_json toJSON(const Checkpoint& c) {
  base::ordered_json filesObj = base::ordered_json::object();
  for (const auto& [path, digest] : c.Files) filesObj[path] = digest;
  base::ordered_json v = base::ordered_json::object();
  v["id"] = c.ID;
  v["timestamp"] = base::FormatRFC3339Nano(c.Timestamp);
  v["step"] = c.Step;
  v["files"] = filesObj;
  return v;
}

Result<Checkpoint> fromJSON(const base::json& v) {
  try {
    Checkpoint c;
    c.ID = v.at("id").get<std::string>();
    auto t = base::ParseRFC3339(v.at("timestamp").get<std::string>());
    if (!t) return Fail(t.error());
    c.Timestamp = *t;
    c.Step = v.at("step").get<int>();
    const auto& f = v.at("files");
    if (!f.is_null()) c.Files = f.get<std::map<std::string, std::string>>();
    return c;
  } catch (const base::json::exception& e) {
    return Fail(std::string("bad metadata: ") + e.what(), ErrorCode::kInvalid);
  }
}

// The project directory of a store at <project>/.tarnvik/checkpoints.
std::string projectOf(const std::string& rootDir) {
  std::string dir = files::Clean(rootDir);
  for (int up = 0; up < 2; ++up) {
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  return dir;
}

}  // namespace

CheckpointSystem NewCheckpointSystem(std::string_view projectDir) {
  return CheckpointSystem{files::ProjectPath(projectDir, "checkpoints")};
}

Result<Checkpoint> CheckpointSystem::Save(int step, const std::vector<std::string>& paths) const {
  if (auto r = files::MkdirAll(RootDir, files::kDirMode); !r) return Fail(r.error());
  const auto began = std::chrono::system_clock::now();
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(began.time_since_epoch()).count();
  Checkpoint c;
  c.ID = Sprintf("ckpt_%d_%d", step, unix);
  c.Step = step;
  const std::string dir = files::Join(RootDir, c.ID);
  if (auto r = files::MkdirAll(dir, files::kDirMode); !r) return Fail(r.error());
  std::set<std::string> copied;
  for (const auto& path : paths) {
    // One read serves both the digest and the copy, so the copy is always
    // the content its name says.
    auto content = readWithMode(path);
    if (!content) continue;  // unreadable or gone: not part of the checkpoint
    const std::string digest = sha256Hex(content->first);
    c.Files[path] = digest;
    if (!copied.insert(digest).second) continue;
    // The copy keeps the source's permission bits, so a private file does not
    // become readable by others inside the checkpoint; the write goes through
    // a temporary file, so a failed write or close leaves no half copy.
    if (auto r = files::WriteFileAtomic(files::Join(dir, digest), content->first, content->second); !r) {
      return Fail(r.error());
    }
  }
  c.Timestamp = std::chrono::system_clock::now();
  if (auto r = files::WriteFileAtomic(files::Join(dir, "metadata.json"), base::MarshalIndentJSON(toJSON(c), 2),
                                      files::kFileMode);
      !r) {
    return Fail(r.error());
  }
  return c;
}

Result<std::vector<std::string>> CheckpointSystem::List() const {
  // A checkpoint is a directory; anything else beside them is none.
  std::vector<std::string> names;
  files::WalkVisitor visit;
  visit.enter = [&](const files::WalkEntry& e) {
    if (e.depth == 1) names.emplace_back(e.name);
    return true;
  };
  if (Error err = files::Walk(RootDir, visit, {.maxDepth = 1})) return Fail(err);
  return names;
}

Result<Checkpoint> CheckpointSystem::Load(std::string_view id) const {
  if (!isPlainName(id)) return Failf("invalid checkpoint id %q", id);
  auto text = files::ReadRegularFile(files::Join(files::Join(RootDir, id), "metadata.json"), files::kStateFileLimit);
  if (!text) return Failf("failed to read checkpoint %s: %w", id, text.error());
  auto v = base::ParseJSON(*text);
  if (!v) return Failf("failed to read checkpoint %s: %w", id, v.error());
  auto c = fromJSON(*v);
  if (!c) return Failf("failed to read checkpoint %s: %w", id, c.error());
  return c;
}

Result<void> CheckpointSystem::Restore(std::string_view id) const {
  auto c = Load(id);
  if (!c) return Fail(c.error());
  const std::string dir = files::Join(RootDir, id);
  std::vector<std::pair<std::string, std::pair<std::string, mode_t>>> copies;
  for (const auto& [path, digest] : c->Files) {
    if (!isDigest(digest)) return Failf("checkpoint %s: bad digest for %s", id, path);
    auto copy = readWithMode(files::Join(dir, digest));
    if (!copy) return Failf("checkpoint %s: missing copy of %s: %w", id, path, copy.error());
    if (sha256Hex(copy->first) != digest) return Failf("checkpoint %s: damaged copy of %s", id, path);
    copies.emplace_back(path, std::move(*copy));
  }
  // The metadata travels with the project: its paths are written only
  // beneath the project the store belongs to, by the project's writer.
  const std::string project = projectOf(RootDir);
  for (const auto& [path, copy] : copies) {
    if (auto target = tools::projectTarget(project, path); !target && !target.error().Is(files::NotDirectory()))
      return Failf("failed to restore %s: %w", path, target.error());
  }
  for (const auto& [path, copy] : copies) {
    if (auto r = tools::writeProjectFile(project, path, copy.first, tools::FileKind::kText,
                                         {.exact = true, .mode = copy.second});
        !r) {
      return Failf("failed to restore %s: %w", path, r.error());
    }
  }
  return Ok();
}

}  // namespace tarnvik::maestro
