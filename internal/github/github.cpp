/*
 * Runs gh and git as child processes through gittool and turns their answers into Issue,
 * PullRequest and ReviewComment values. The Client keeps only the repository name and a work
 * directory: git calls run in workDir, while every gh call here passes "" and so runs in the
 * process's directory. JSON answers are parsed whole, then read through small accessors that give
 * "", 0 or an empty list for a member that is absent, null or of another type. CommitAndPush
 * chains CommitChanges, CurrentBranch and PushBranch in that order, and the free functions build
 * task texts, pull-request bodies and host addresses.
 */
#include "internal/github/github.hpp"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/unicode.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/gittool/state.hpp"

namespace tarnvik::github {

namespace {

using nlohmann::json;

// What the caller quotes after "\nOutput: " when only standard output was
// read: both streams, standard output first.
std::string bothStreams(const gittool::Outcome& o) { return o.output + o.errors; }

// substr clamps to the length of s, so an s shorter than p gives a shorter piece that cannot equal
// p, and no bounds check is needed.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A member read as text: null, absent or of another type gives "".
std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t integer(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

// The id exactly as the decimal the answer holds, past 2^53 too.
std::string decimal(const json& obj, const char* key) {
  if (!obj.is_object()) return "0";
  auto it = obj.find(key);
  if (it == obj.end()) return "0";
  // Unsigned is tested first because non-negative numbers are stored that way; printing the
  // integer keeps 9007199254740993 exact, where a double would round it to 9007199254740992.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "0";
}

// One entry per array element, even when the element lacks the member: a label with no "name" adds
// "", so count and order match the answer.
std::vector<std::string> names(const json& obj, const char* key, const char* member) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(text(e, member));
  return out;
}

// Returns a reference, so a missing member maps to a function-local static null that outlives the
// call; text() on it gives "", which is how a null author or milestone becomes empty.
const json& member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// Decodes one UTF-8 character at s[i]; an invalid byte counts as one
// character of its own.
char32_t nextRune(std::string_view s, size_t& i) {
  const base::UTF8Char ch = base::DecodeUTF8At(s, i);
  // Stepping one byte past an invalid byte keeps the scan moving; two invalid bytes between "ab"
  // and "cd" give two U+FFFD runes, which the slug folds into one dash.
  i += ch.ok ? ch.len : 1;
  return ch.ok ? ch.cp : 0xFFFD;
}

// The slug character of one character after Unicode lower-casing. Only the
// characters whose lower case is an ASCII letter matter here: every other
// non-ASCII character becomes "-" in any case.
char slugChar(char32_t r) {
  // Only ASCII letters are folded by arithmetic; a character such as Ü, whose lower case is not
  // ASCII, falls through to "-", so "Über" slugs as "-ber".
  if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
  else if (r == 0x212A) r = 'k';  // KELVIN SIGN
  else if (r == 0x0130) r = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  return '-';
}

// Returns a view into s, so the string it was cut from must outlive the result.
std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

Client NewClient(std::string_view repo) { return Client(std::string(repo)); }

Result<Issue> Client::FetchIssue(int64_t number) const {
  // Only the members named after --json come back; Comments is not among them and stays 0.
  auto o =
      gittool::Gh("",
                  {"issue", "view", std::to_string(number), "--json",
                   "number,title,body,state,labels,author,url,assignees,milestone,createdAt,updatedAt", "--repo", repo},
                  gittool::Output::kStdout);
  // The message quotes both streams, though only standard output is parsed below.
  if (!o.ok()) return Failf("failed to fetch issue #%d: %w\nOutput: %s", number, o.error, bothStreams(o));
  auto parsed = base::ParseJSON(o.output);
  if (!parsed) return Failf("failed to parse issue JSON: %w", parsed.error());
  const json& j = *parsed;
  // Valid JSON that is not an object, such as a list, is refused here; the accessors would
  // otherwise read it as issue 0 with every field empty and report success.
  if (!j.is_object()) return Failf("failed to parse issue JSON: %w", Error("not a JSON object"));
  Issue is;
  is.Number = integer(j, "number");
  is.Title = text(j, "title");
  is.Body = text(j, "body");
  is.State = text(j, "state");
  is.Labels = names(j, "labels", "name");
  is.Author = text(member(j, "author"), "login");
  is.URL = text(j, "url");
  is.Assignees = names(j, "assignees", "login");
  is.Milestone = text(member(j, "milestone"), "title");
  is.CreatedAt = text(j, "createdAt");
  is.UpdatedAt = text(j, "updatedAt");
  is.Repository = repo;
  return is;
}

// Each trimmed line is tested as a checkbox, then a bullet, then a numbered item; the first match
// decides and other lines are skipped.
std::vector<std::string> Issue::ExtractRequirements() const {
  std::vector<std::string> out;
  for (std::string_view raw : base::SplitLines(Body)) {
    std::string_view line = base::TrimSpace(raw);
    // The test is case-sensitive, so "- [X] ..." falls to the bullet branch; after the five marker
    // bytes an empty rest, as in "- [ ]   ", adds nothing.
    if (startsWith(line, "- [ ]") || startsWith(line, "- [x]")) {
      std::string_view rest = base::TrimSpace(line.substr(5));
      if (!rest.empty()) out.emplace_back(rest);
    } else if (startsWith(line, "- ") || startsWith(line, "* ")) {
      // "- " is stripped before "* ", so "- * both markers here" loses both markers while "* - x"
      // keeps "- x".
      if (startsWith(line, "- ")) line.remove_prefix(2);
      if (startsWith(line, "* ")) line.remove_prefix(2);
      std::string_view rest = base::TrimSpace(line);
      // Bullets must exceed 10 bytes after trimming: "* short" (5) and "[X] ab" (6) are dropped,
      // "[X] Uppercase" (13) is kept.
      if (rest.size() > 10) out.emplace_back(rest);
    } else if (line.size() > 3 && line[0] >= '0' && line[0] <= '9' && line[1] == '.') {
      std::string_view rest = base::TrimSpace(line.substr(3));
      if (!rest.empty()) out.emplace_back(rest);
    }
  }
  // The title stands in, even an empty one, so GeneratePRBody never sees an empty list.
  if (out.empty()) out.push_back(Title);
  return out;
}

std::string Issue::CreateBranchName() const {
  std::string slug;
  for (size_t i = 0; i < Title.size();) {
    const char c = slugChar(nextRune(Title, i));
    // Folding as it goes gives what replacing "--" until none is left gives.
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += c;
  }
  // Trimmed before the cut and again after it: 49 'a' then " b-c" slugs to 49 a and "-b-c", whose
  // first 50 bytes end in "-", removed by the second trim. The slug is ASCII, so the byte cut
  // never splits a character.
  std::string_view s = trimDashes(slug);
  if (s.size() > 50) s = trimDashes(s.substr(0, 50));
  // A title with no letters or digits, such as "?!...", leaves an empty slug and gives
  // "issue-42-".
  return Sprintf("issue-%d-%s", Number, s);
}

bool Client::BranchExists(std::string_view name) const {
  // show-ref --verify --quiet exits non-zero for a missing ref; any other git failure also reads
  // as false.
  return gittool::Git(workDir, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)}).ok();
}

Result<void> Client::CreateBranch(std::string_view name, std::string_view base) const {
  const std::string b = base.empty() ? "main" : std::string(base);
  // No upstream from the start point: a plain `git push` of the issue's
  // branch must never land on the branch it started from.
  auto o = gittool::Git(workDir, {"checkout", "--no-track", "-b", std::string(name), b});
  if (o.ok()) return Ok();
  // An existing branch is recognised only by this text in git's output; it is checked out as it
  // is, not moved to the start point.
  if (o.output.find("already exists") != std::string::npos) {
    auto c = gittool::Git(workDir, {"checkout", std::string(name)});
    if (!c.ok()) return Failf("failed to checkout existing branch %s: %w\nOutput: %s", name, c.error, c.output);
    return Ok();
  }
  return Failf("failed to create branch %s: %w\nOutput: %s", name, o.error, o.output);
}

Result<void> Client::CommitChanges(std::string_view message, int64_t issueNumber, const std::vector<std::string>& files,
                                   bool stageAll) const {
  // Staging everything mid-merge would mark the conflicts resolved and the
  // commit would conclude the merge, markers and all: nothing is touched.
  if (auto clear = gittool::RefuseMidOperation(workDir); !clear) return Failf("refusing to commit: %w", clear.error());
  if (stageAll) {
    auto o = gittool::Git(workDir, {"add", "-A"});
    if (!o.ok()) return Failf("failed to stage all files: %w\nOutput: %s", o.error, o.output);
  } else if (!files.empty()) {
    std::vector<std::string> args{"add"};
    args.insert(args.end(), files.begin(), files.end());
    auto o = gittool::Git(workDir, args);
    if (!o.ok()) return Failf("failed to stage files: %w\nOutput: %s", o.error, o.output);
  }
  // An issue number of 0 or below leaves the message unchanged; 12 turns "Add a" into "Add
  // a\n\nCloses #12".
  std::string msg = issueNumber > 0 ? Sprintf("%s\n\nCloses #%d", message, issueNumber) : std::string(message);
  auto o = gittool::Git(workDir, {"commit", "-m", msg});
  // git commit exits non-zero when nothing is staged; that case is told apart only by the "nothing
  // to commit" text and counts as success.
  if (o.ok() || o.output.find("nothing to commit") != std::string::npos) return Ok();
  return Failf("failed to commit: %w\nOutput: %s", o.error, o.output);
}

Result<void> Client::PushBranch(std::string_view name) const {
  // -u records origin/name as the upstream, so later plain pushes of this branch go to its own
  // name rather than to the start point CreateBranch left untracked.
  auto o = gittool::Git(workDir, {"push", "-u", "origin", std::string(name)});
  if (!o.ok()) return Failf("failed to push branch %s: %w\nOutput: %s", name, o.error, o.output);
  return Ok();
}

Result<std::string> Client::CurrentBranch() const {
  // On a detached HEAD git answers "HEAD", which comes back as is.
  auto o = gittool::Git(workDir, {"rev-parse", "--abbrev-ref", "HEAD"}, gittool::Output::kStdout);
  if (!o.ok()) return Failf("failed to get current branch: %w", o.error);
  return std::string(base::TrimSpace(o.output));
}

Result<void> Client::CommitAndPush(std::string_view message, const PushSteps& steps) const {
  // A clean tree still counts as committed, so committed() runs and the push goes ahead.
  if (auto r = CommitChanges(message, 0, {}, true); !r) return Failf("failed to commit: %w", r.error());
  steps.committed();
  auto branch = CurrentBranch();
  if (!branch) return Fail(branch.error());
  steps.pushing(*branch);
  if (auto r = PushBranch(*branch); !r) return Failf("failed to push: %w", r.error());
  return Ok();
}

Result<PullRequest> Client::CreatePR(const PROptions& opts) const {
  std::vector<std::string> args{"pr", "create"};
  // Empty options are left out so gh's defaults apply; the head is the branch checked out in the
  // process's directory.
  if (!opts.Title.empty()) args.insert(args.end(), {"--title", opts.Title});
  if (!opts.Body.empty()) args.insert(args.end(), {"--body", opts.Body});
  if (!opts.BaseBranch.empty()) args.insert(args.end(), {"--base", opts.BaseBranch});
  if (opts.Draft) args.push_back("--draft");
  for (const auto& l : opts.Labels) args.insert(args.end(), {"--label", l});
  for (const auto& a : opts.Assignees) args.insert(args.end(), {"--assignee", a});
  for (const auto& r : opts.Reviewers) args.insert(args.end(), {"--reviewer", r});
  args.insert(args.end(), {"--repo", repo});
  // gh runs in the process's directory, the branch of that work tree.
  auto o = gittool::Gh("", args, gittool::Output::kStdout);
  if (!o.ok()) return Failf("failed to create PR: %w\nOutput: %s", o.error, bothStreams(o));
  // The last path segment of the printed address is read as the number: ".../pull/17" gives 17.
  const std::string url(base::TrimSpace(o.output));
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos) return Failf("invalid PR URL format: %s", url);
  const std::string_view last = std::string_view(url).substr(slash + 1);
  int64_t number = 0;
  auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), number);
  // A last segment that is not wholly digits leaves Number 0 while the call still succeeds.
  if (ec != std::errc() || ptr != last.data() + last.size()) number = 0;
  PullRequest pr;
  pr.Number = number;
  pr.URL = url;
  pr.Title = opts.Title;
  pr.Body = opts.Body;
  // The result echoes the options, not the answer: HeadBranch is the caller's value, and State and
  // Author stay empty.
  pr.HeadBranch = opts.HeadBranch;
  pr.BaseBranch = opts.BaseBranch;
  pr.IsDraft = opts.Draft;
  pr.Labels = opts.Labels;
  pr.Assignees = opts.Assignees;
  pr.Reviewers = opts.Reviewers;
  pr.Repository = repo;
  return pr;
}

Result<std::vector<ReviewComment>> Client::FetchPRComments(int64_t number) const {
  // gh api without --paginate sends one request, so only the first page of comments is read.
  auto o = gittool::Gh("", {"api", Sprintf("/repos/%s/pulls/%d/comments", repo, number)}, gittool::Output::kStdout);
  if (!o.ok()) return Failf("failed to fetch PR comments: %w\nOutput: %s", o.error, bothStreams(o));
  auto parsed = base::ParseJSON(o.output);
  if (!parsed) return Failf("failed to parse comments: %w", parsed.error());
  const json& j = *parsed;
  // Any answer that is not a list is refused; elements inside it are taken whatever their shape.
  if (!j.is_array()) return Failf("failed to parse comments: %w", Error("not a JSON list"));
  std::vector<ReviewComment> out;
  for (const auto& c : j) {
    ReviewComment rc;
    rc.ID = decimal(c, "id");
    rc.Author = text(member(c, "user"), "login");
    rc.Body = text(c, "body");
    rc.Path = text(c, "path");
    rc.Line = integer(c, "line");
    rc.State = text(c, "state");
    rc.CreatedAt = text(c, "created_at");
    out.push_back(std::move(rc));
  }
  return out;
}

Result<std::vector<ReviewComment>> Client::GetUnresolvedComments(int64_t number) const {
  auto all = FetchPRComments(number);
  if (!all) return Fail(all.error());
  std::vector<ReviewComment> out;
  for (auto& c : *all)
    if (c.State != "RESOLVED" && !c.Body.empty()) out.push_back(std::move(c));
  return out;
}

namespace {

bool validLogin(std::string_view login) {
  // 1 to 39 characters, with no hyphen at either end.
  if (login.empty() || login.size() > 39 || login.front() == '-' || login.back() == '-') return false;
  for (size_t i = 0; i < login.size(); ++i) {
    const char c = login[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A hyphen must follow a non-hyphen, so "bo--b" fails at its second hyphen; login[i - 1] is
    // read only for a hyphen, which the check above keeps off index 0. Any other character, such
    // as "[" or "/", fails at once.
    if (!alnum && (c != '-' || login[i - 1] == '-')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> Client::GetPermission(std::string_view login) const {
  // Checked before gh runs, so "../../../user" or "bob?x=1" never enters the API path.
  if (!validLogin(login)) return Failf("invalid user name: %q", login);
  auto o =
      gittool::Gh("", {"api", Sprintf("/repos/%s/collaborators/%s/permission", repo, login)}, gittool::Output::kStdout);
  if (!o.ok()) return Failf("failed to fetch permission of %s: %w\nOutput: %s", login, o.error, bothStreams(o));
  auto parsed = base::ParseJSON(o.output);
  if (!parsed) return Failf("failed to parse permission: %w", parsed.error());
  const json& j = *parsed;
  const std::string permission = text(j, "permission");
  // An answer without a string "permission", such as {}, is a parse failure rather than an empty
  // permission.
  if (permission.empty()) return Failf("failed to parse permission: %w", Error("no permission in the answer"));
  return permission;
}

bool Client::CanWrite(std::string_view login) const {
  auto p = GetPermission(login);
  // Any failure, and any permission other than exactly "admin" or "write", gives false.
  return p && (*p == "admin" || *p == "write");
}

std::string IssueFixTask(int64_t number, std::string_view title, const std::vector<std::string>& requirements,
                         const std::vector<std::string>& paths) {
  // Number 3, title "Crash", requirements a and b and path x.go give "Fix issue #3: Crash,
  // Requirements: a; b. Focus on files: x.go".
  std::string task = Sprintf("Fix issue #%d: %s", number, title);
  if (!requirements.empty()) task += ", Requirements: " + base::Join(requirements, "; ");
  if (!paths.empty()) task += ". Focus on files: " + base::Join(paths, ", ");
  return task;
}

std::string ReviewCommentTask(const ReviewComment& comment) {
  return Sprintf(
      "Address review comment:\nFile: %s (line %d)\nComment: %s\n\n"
      "Please read the file, understand the context, and implement the requested change.",
      comment.Path, comment.Line, comment.Body);
}

std::string GeneratePRBody(const Issue& issue, const std::vector<std::string>& changes) {
  std::string b = Sprintf("Closes #%d\n\n", issue.Number);
  b += "## Changes\n\n";
  for (const auto& c : changes) b += Sprintf("- %s\n", c);
  // ExtractRequirements never returns an empty list, so this section is always written, with the
  // title as its item when the body has no list lines.
  const auto reqs = issue.ExtractRequirements();
  if (!reqs.empty()) {
    b += "\n## Requirements Addressed\n\n";
    for (const auto& r : reqs) b += Sprintf("- %s\n", r);
  }
  return b;
}

std::string Host() {
  const char* h = std::getenv("GH_HOST");
  // An empty GH_HOST counts as unset.
  return h && *h ? std::string(h) : std::string("github.com");
}

std::string WebRoot() { return "https://" + Host(); }

std::string PullRequestAddress(std::string_view repo, int64_t number) {
  return Sprintf("%s/%s/pull/%d", WebRoot(), repo, number);
}

std::string detectGitHubRepo() {
  gittool::Outcome o = gittool::Git("", {"remote", "get-url", "origin"}, gittool::Output::kStdout);
  if (!o.ok()) return "";
  // The remote is matched against Host(), so under another GH_HOST a github.com remote yields "".
  return RepoFromRemote(base::TrimSpace(o.output), Host());
}

std::string RepoFromRemote(std::string_view remote, std::string_view host) {
  remote = base::TrimSpace(remote);
  if (host.empty()) return "";
  const size_t at = remote.find(host);
  if (at == std::string_view::npos) return "";
  std::string_view rest = remote.substr(at + host.size());
  const size_t again = rest.find(host);
  if (again != std::string_view::npos) rest = rest.substr(0, again);
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '/')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ':' || rest.back() == '/')) rest.remove_suffix(1);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  return std::string(rest);
}

}  // namespace tarnvik::github
