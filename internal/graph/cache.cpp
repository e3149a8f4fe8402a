/*
 * Keeps one built graph per root in a JSON file named from the MD5 of the root text, and decides
 * on reading whether that graph still holds. Get reads the file, then decodes it on one task while
 * computeHash walks the tree and stats the listed source files on worker threads. The graph comes
 * back only when the stored fingerprint equals the fresh one and the entry is no older than
 * kMaxAge by the cache's clock. Set, storeEntry and storeEntryBehind stamp the entry with that
 * same clock and replace the file atomically, the last one on a Crew. An empty now falls back to
 * the system clock.
 */
#include "internal/graph/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include <openssl/evp.h>

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/graph/cachefile.hpp"
#include "internal/graph/workers.hpp"

namespace tarnvik::graph {
namespace {

// Get compares the age with a strict greater-than, so an entry exactly this old is still valid.
constexpr auto kMaxAge = std::chrono::hours(24);

// Owns one OpenSSL digest context started for MD5. add may be called any number of times, and hex
// finishes the digest, so each object yields one digest. Copying is deleted because two copies
// would free the same context.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  void add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Each digest byte becomes two lower-case hex digits, high nibble first, so byte 0x3a gives
  // "3a". MD5's 16 bytes give 32 characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// Each error is a function-local static, so every call returns the same object.
const Error& ErrCacheStale() {
  static const Error err("cache stale");
  return err;
}

const Error& ErrCacheExpired() {
  static const Error err("cache expired");
  return err;
}

// Only the cache built here has its clock set. A Cache built some other way with an empty now
// still ages and stamps entries by the system clock.
Cache NewCache() {
  Cache c;
  c.cacheDir = files::UserPathOrLocal("cache");
  (void)files::MkdirAll(c.cacheDir, files::kDirMode);
  c.now = [] { return std::chrono::system_clock::now(); };
  return c;
}

// The root is hashed byte for byte with no normalisation.
std::string Cache::cacheKey(const std::string& root) const {
  MD5 md5;
  md5.add(root);
  return md5.hex();
}

std::string Cache::cachePath(const std::string& root) const {
  return files::Join(cacheDir, "graph_" + cacheKey(root) + ".json");
}

// Only the text from the last dot is compared, and the comparison is case-sensitive. "a.go"
// counts, while "A.GO", "x.go.bak" and a name without a dot do not.
bool fingerprinted(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return ext == ".go" || ext == ".py" || ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx";
}

// A directory with exactly one of these names is skipped at any depth. Every other directory is
// entered, hidden ones too.
bool fingerprintEnters(std::string_view name) { return name != ".git" && name != "vendor" && name != "node_modules"; }

// Takes the files the walk listed and the walk's own error. A worker writes only into slot i of
// mtimes and errs, so the workers share no element, and the results keep the walk's order.
Result<std::string> fingerprintOf(const std::vector<FingerprintFile>& listed, const Error& walked) {
  // The walk lists the files; their status is then asked on the machine's
  // processors, and the digest takes them in the walk's order.
  std::vector<int64_t> mtimes(listed.size());
  // A zero in errs means the file's time was read.
  std::vector<int> errs(listed.size());
  parallelFor(listed.size(), workerCount(listed.size()), [&](size_t, size_t i) {
    struct stat st;
    const char* path = listed[i].path.c_str();
    // The walk yields a link only when it leads to a regular file, whose
    // time is the one that counts.
    if (::lstat(path, &st) != 0 || (S_ISLNK(st.st_mode) && ::stat(path, &st) != 0)) errs[i] = errno;
    else mtimes[i] = static_cast<int64_t>(st.st_mtim.tv_sec);
  });
  // A file that vanished or cannot be looked at ends the fingerprint as it
  // would have ended the walk: before a later directory's failure.
  for (size_t i = 0; i < listed.size(); ++i)
    if (errs[i] != 0) return Fail(ErrnoError("lstat " + listed[i].path, errs[i]));
  // The walk's error counts only when every listed file could be looked at, and then nothing is
  // hashed.
  if (walked) return Fail(walked);
  MD5 md5;
  // 24 characters hold any int64 in decimal (at most 20 with the sign), so to_chars cannot run out
  // of room.
  char digits[24];
  for (size_t i = 0; i < listed.size(); ++i) {
    // The path and its seconds go in with no separator: "a.go" modified at second 1000 feeds
    // "a.go1000".
    md5.add(listed[i].rel);
    const auto r = std::to_chars(digits, digits + sizeof digits, mtimes[i]);
    md5.add(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  return md5.hex();
}

// The walk's error is not returned at once. It is handed to fingerprintOf, so that failures of
// files listed before it are reported first.
Result<std::string> Cache::computeHash(const std::string& root) const {
  std::vector<FingerprintFile> listed;
  files::WalkVisitor visit;
  visit.enter = [](const files::WalkEntry& e) { return fingerprintEnters(e.name); };
  visit.file = [&](const files::WalkEntry& f) {
    if (fingerprinted(f.name)) listed.push_back({f.path, f.rel});
    return true;
  };
  Error walked = files::Walk(root, visit, {.links = files::Links::kFiles, .failFast = true});
  return fingerprintOf(listed, walked);
}

Result<Graph> Cache::Get(const std::string& root) const {
  auto text = files::ReadRegularFile(cachePath(root), files::kStateFileLimit);
  if (!text) return Fail(text.error());
  // The entry is decoded while the fingerprint is taken: neither needs the
  // other, and on a large tree each costs about as much.
  Result<CacheEntry> entry = Fail(Error("not decoded"));
  // These placeholders are overwritten by the two tasks below and are read only after parallelFor
  // returns.
  Result<std::string> hash = Fail(Error("not taken"));
  // Index 0 decodes and index 1 fingerprints. Each index writes only its own result, so the two
  // tasks share nothing they change.
  parallelFor(2, 2, [&](size_t, size_t i) {
    if (i == 0) entry = DecodeEntry(*text);
    else hash = computeHash(root);
  });
  // When both fail, the decoding error is the one returned.
  if (!entry) return Fail(entry.error());
  if (!hash) return Fail(hash.error());
  if (entry->hash != *hash) return Fail(ErrCacheStale());
  const base::TimePoint t = now ? now() : std::chrono::system_clock::now();
  // If the entry was stored at T, reading at T+24h gives an age equal to kMaxAge, which is still
  // valid; reading at T+25h fails as expired.
  if (t - entry->timestamp > kMaxAge) return Fail(ErrCacheExpired());
  return std::move(entry->graph);
}

// The fingerprint is taken when Set runs, so the entry is tied to the tree as it stands at that
// moment.
Result<void> Cache::Set(const std::string& root, const Graph& graph) const {
  auto hash = computeHash(root);
  if (!hash) return Fail(hash.error());
  return storeEntry(*this, root, *hash, graph);
}

// Takes a fingerprint the caller already has, so it writes without walking the tree.
Result<void> storeEntry(const Cache& cache, const std::string& root, std::string_view hash, const Graph& graph) {
  const base::TimePoint t = cache.now ? cache.now() : std::chrono::system_clock::now();
  return files::WriteFileAtomic(cache.cachePath(root), encodeEntry(hash, t, graph), files::kFileMode);
}

std::unique_ptr<Crew> storeEntryBehind(const Cache& cache, const std::string& root, std::string_view hash,
                                       const Graph& graph) {
  // The path and the encoded text are built here, on the caller's thread, before anything is
  // deferred. The later write reads neither the graph nor the cache, and its result is dropped.
  const base::TimePoint t = cache.now ? cache.now() : std::chrono::system_clock::now();
  auto write = [path = cache.cachePath(root), text = encodeEntry(hash, t, graph)](size_t) {
    (void)files::WriteFileAtomic(path, text, files::kFileMode);
  };
  auto crew = std::make_unique<Crew>(write);
  crew->add();
  // When the crew reports no member after add, the write runs right here on the calling thread.
  if (crew->size() == 0) write(0);
  return crew;
}

Result<void> Cache::Clear(const std::string& root) const {
  const std::string path = cachePath(root);
  // ENOENT counts as success, so clearing twice succeeds. Any other unlink failure is returned
  // with the path it names.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path, errno));
  return Ok();
}

}  // namespace tarnvik::graph
