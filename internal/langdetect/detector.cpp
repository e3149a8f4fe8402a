/*
 * Works out which languages a tree is written in, weighted by bytes. Detect walks from the
 * absolute root and leaves out the named tooling directories. For each regular file it reads at
 * most 8192 bytes and classifies the file by its path below the root. Unless the rules mark the
 * file vendored or generated, its full size is added to its language. The shares are each
 * language's bytes over the total, and the largest share becomes Primary. The context label comes
 * from the predictor when the detector has one, and from contextByRules otherwise.
 */
#include "internal/langdetect/detector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"
#include "internal/langdetect/classifier.hpp"

namespace tarnvik::langdetect {
namespace {

// The classifier looks at names, shebang lines and file heads only, so this
// much of a file is all it is given; the byte count uses the whole length.
constexpr size_t kHeadBytes = 8192;

// Only the last path component is compared, exactly and case-sensitively: "src/build" is skipped
// at any depth, but "Build" and "builds" are walked.
bool skippedDir(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kSkipped = {".git",  "dist", "node_modules", "vendor",
                                                               ".venv", "venv", "build",        "bin"};
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

// The file's head and whole size; nullopt when it cannot be opened or read.
std::optional<std::pair<std::string, off_t>> readHead(const std::string& path) {
  // Without blocking, should the entry have turned into a FIFO since the walk.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened, for example for lack of permission, is passed over rather than
  // failing the whole detection.
  if (fd < 0) return std::nullopt;
  struct stat st;
  // The type is checked on the open descriptor, not on the path, so it belongs to the file
  // actually read; FIFOs, devices and sockets are dropped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The buffer is the smaller of 8192 and the size: a 100-byte file gets 100 bytes, a 1 MB file
  // gets 8192.
  std::string head(std::min<size_t>(kHeadBytes, static_cast<size_t>(st.st_size)), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues until the buffer is full.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  // The stat size is returned, not the bytes read, so a 1 MB file counts 1 MB even though only its
  // head was read.
  return std::pair{std::move(head), st.st_size};
}

// An empty root means ".". Absolute roots are only cleaned, and relative ones are joined to the
// working directory. The result is empty only when the working directory is unknown, which Detect
// reports as a failure.
std::string absolutePath(std::string_view root) {
  std::string r = root.empty() ? std::string(".") : std::string(root);
  if (r.front() == '/') return files::Clean(r);
  const std::string cwd = files::CurrentDir();
  if (cwd.empty()) return {};
  // Cleaned, so "dir/" and "./" cut the paths below them as "dir" and ".".
  return files::Clean(files::Join(cwd, r));
}

}  // namespace

// A language is significant at a share of 0.1 or more. Example: {Go 0.95, YAML 0.05} has one
// significant language with 0.95 > 0.8, giving "pure_code"; at 0.75 it would be "scripted". {Go
// 0.85, Shell 0.15} has two, and "shell" makes it "polyglot_scripted". Three or more gives
// "polyglot_balanced". None at all, as with eleven languages near 0.09 each, gives "mixed".
std::string contextByRules(const std::map<std::string, double>& shares, double primaryShare) {
  std::vector<std::string> significant;
  for (const auto& [name, share] : shares)
    if (share >= 0.1) significant.push_back(name);
  if (significant.size() == 1) return primaryShare > 0.8 ? "pure_code" : "scripted";
  if (significant.size() > 2) return "polyglot_balanced";
  if (significant.empty()) return "mixed";
  for (const std::string& name : significant) {
    std::string l = name;
    // Only ASCII letters are lower-cased, so "Shell" and "SHELL" both match below.
    for (char& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (l == "shell" || l == "bash" || l == "makefile" || l == "dockerfile") return "polyglot_scripted";
  }
  return "polyglot_balanced";
}

Result<LanguageBreakdown> Detector::Detect() const {
  const std::string abs = absolutePath(root);
  // Only this path returns a failure; walk errors are not reported.
  if (abs.empty()) return Fail(Error("failed to get absolute path: getwd: cannot determine the working directory"));

  std::map<std::string, int64_t> bytes;
  int64_t total = 0;
  files::WalkVisitor visit;
  // A false answer keeps the walk out of a skipped directory and everything below it.
  visit.enter = [](const files::WalkEntry& e) { return !skippedDir(e.path); };
  visit.file = [&](const files::WalkEntry& e) {
    auto file = readHead(e.path);
    // Returning true keeps the walk going past a file that could not be read.
    if (!file) return true;
    // The rules see the path below the root, so a project that itself lives
    // under, say, a "vendor" directory is still its own.
    const size_t cut = abs == "/" ? 1 : abs.size() + 1;
    const std::string_view rel = std::string_view(e.path).substr(std::min(e.path.size(), cut));
    std::string lang = ClassifyFile(rel, file->first);
    // The classifier runs first; the same head is then used by the generated-file check.
    if (lang.empty() || IsVendored(rel) || IsGenerated(rel, file->first)) return true;
    bytes[lang] += file->second;
    total += file->second;
    return true;
  };
  (void)files::Walk(abs, visit, {.links = files::Links::kFiles});

  LanguageBreakdown out;
  // With nothing counted, Languages stays empty and Primary and Context keep "unknown".
  if (total == 0) return out;
  double best = -1;
  for (const auto& [lang, n] : bytes) {
    const double share = static_cast<double>(n) / static_cast<double>(total);
    out.Languages[lang] = share;
    // A strictly larger share is needed, so on a tie the alphabetically first language (map order)
    // stays Primary.
    if (share > best) {
      best = share;
      out.Primary = lang;
    }
  }
  out.Context = predictor ? predictor->Predict(out.Languages) : contextByRules(out.Languages, best);
  return out;
}

// The predictor is set only when the built-in forest decodes; otherwise Detect falls back to
// contextByRules.
Detector NewDetector(std::string_view root) {
  Detector d{std::string(root)};
  if (auto p = NewContextPredictor()) d.predictor = std::move(*p);
  return d;
}

std::string FormatBreakdown(const LanguageBreakdown& b) {
  if (b.Languages.empty()) return "No languages detected";
  std::vector<langPct> sorted;
  for (const auto& [lang, share] : b.Languages) sorted.push_back({lang, share * 100});
  // The sort is stable, so languages with equal percentages keep their alphabetical map order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const langPct& a, const langPct& c) { return a.pct > c.pct; });
  std::string out = "Language Breakdown:\n";
  for (const langPct& lp : sorted) {
    std::string bar;
    // One block per full 5 percent: 37.4% gives 7 blocks, and anything under 5% gives none.
    for (int i = 0; i < static_cast<int>(lp.pct / 5); ++i) bar += "█";
    out += fmt::format("  {:<15} {:5.1f}%  {}\n", lp.lang, lp.pct, bar);
  }
  out += fmt::format("\nProject Context: {}\n", b.Context);
  return out;
}

}  // namespace tarnvik::langdetect
