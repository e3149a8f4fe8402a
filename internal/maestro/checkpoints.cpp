#include "internal/maestro/checkpoints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

#include <openssl/evp.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/files/files.hpp"
#include "internal/files/root.hpp"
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

// The store's project held open, and the store below it.
struct Store {
  std::shared_ptr<const files::Root> root;
  std::string rel;
};

// A file below the root read whole together with its permission bits.
Result<std::pair<std::string, mode_t>> readWithMode(const files::Root& root, const std::string& rel,
                                                    size_t limit = files::kProjectFileLimit) {
  auto st = root.Stat(rel);
  if (!st) return Fail(st.error());
  auto data = root.Read(rel, limit);
  if (!data) return Fail(data.error());
  return std::pair{std::move(*data), static_cast<mode_t>(st->st_mode & 0777)};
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
  if (!c.Plan.empty() || !c.PlanDigest.empty()) {
    v["plan"] = c.Plan;
    v["plan_sha256"] = c.PlanDigest;
  }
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
    if (auto it = v.find("plan"); it != v.end() && it->is_string()) c.Plan = it->get<std::string>();
    if (auto it = v.find("plan_sha256"); it != v.end() && it->is_string()) c.PlanDigest = it->get<std::string>();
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

// How many names of later seconds a save tries when its own is taken.
constexpr int64_t kMaxNameTries = 1000;

Result<Store> openStore(const std::string& rootDir) {
  auto root = files::Root::Open(projectOf(rootDir));
  if (!root) return Fail(root.error());
  auto rel = (*root)->Relative(files::Clean(rootDir));
  if (!rel) return Fail(Wrap(rootDir, rel.error()));
  return Store{*root, *rel};
}

std::string below(const Store& store, std::string_view name) {
  return store.rel.empty() ? std::string(name) : files::Join(store.rel, name);
}

}  // namespace

PlanID IdentifyPlan(std::string_view path, std::string_view text) {
  std::string abs(path);
  if (!abs.empty() && !abs.starts_with('/')) abs = files::Join(files::CurrentDir(), abs);
  return PlanID{abs.empty() ? abs : files::Clean(abs), sha256Hex(text)};
}

CheckpointSystem NewCheckpointSystem(std::string_view projectDir) {
  return CheckpointSystem{files::ProjectPath(projectDir, "checkpoints")};
}

Result<Checkpoint> CheckpointSystem::Save(int step, const std::vector<std::string>& paths, const PlanID* plan) const {
  auto store = openStore(RootDir);
  if (!store) return Fail(store.error());
  const files::Root& root = *store->root;
  const auto began = std::chrono::system_clock::now();
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(began.time_since_epoch()).count();
  Checkpoint c;
  c.Step = step;
  if (plan) {
    c.Plan = plan->Path;
    c.PlanDigest = plan->Digest;
  }
  // Two saves of one step within a second (another plan's run, or a second
  // run at once) would share a name, and the later would replace the
  // earlier's record: the directory is taken only when it is new, else the
  // next second's name is.
  std::string dir;
  for (int64_t later = 0;; ++later) {
    c.ID = Sprintf("ckpt_%d_%d", step, unix + later);
    dir = below(*store, c.ID);
    auto made = root.MkdirNew(dir);
    if (made) break;
    if (!made.error().Is(ErrorCode::kExists) || later >= kMaxNameTries) return Fail(made.error());
  }
  std::set<std::string> copied;
  for (const auto& path : paths) {
    // One read serves both the digest and the copy, so the copy is always
    // the content its name says.
    auto rel = root.Relative(path);
    if (!rel) continue;
    auto content = readWithMode(root, *rel);
    if (!content) continue;  // unreadable, gone or not the project's: not part of the checkpoint
    const std::string digest = sha256Hex(content->first);
    c.Files[path] = digest;
    if (!copied.insert(digest).second) continue;
    // The copy keeps the source's permission bits, so a private file does not
    // become readable by others inside the checkpoint; the write goes through
    // a temporary file, so a failed write or close leaves no half copy.
    if (auto r = root.Write(files::Join(dir, digest), content->first, content->second); !r) return Fail(r.error());
  }
  c.Timestamp = std::chrono::system_clock::now();
  if (auto r = root.Write(files::Join(dir, "metadata.json"), base::MarshalIndentJSON(toJSON(c), 2), files::kFileMode);
      !r) {
    return Fail(r.error());
  }
  return c;
}

Result<std::vector<std::string>> CheckpointSystem::List() const {
  auto store = openStore(RootDir);
  if (!store) return Fail(store.error());
  auto entries = store->root->List(store->rel);
  if (!entries) return Fail(entries.error());
  // A checkpoint is a directory; anything else beside them is none.
  std::vector<std::string> names;
  for (const files::Root::Entry& e : *entries)
    if (e.dir) names.push_back(e.name);
  return names;
}

Result<Checkpoint> CheckpointSystem::Load(std::string_view id) const {
  if (!isPlainName(id)) return Failf("invalid checkpoint id %q", id);
  auto store = openStore(RootDir);
  if (!store) return Failf("failed to read checkpoint %s: %w", id, store.error());
  auto text = store->root->Read(files::Join(below(*store, id), "metadata.json"), files::kStateFileLimit);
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
  auto store = openStore(RootDir);
  if (!store) return Fail(store.error());
  const std::string dir = below(*store, id);
  std::vector<std::pair<std::string, std::pair<std::string, mode_t>>> copies;
  for (const auto& [path, digest] : c->Files) {
    if (!isDigest(digest)) return Failf("checkpoint %s: bad digest for %s", id, path);
    auto copy = readWithMode(*store->root, files::Join(dir, digest));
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
